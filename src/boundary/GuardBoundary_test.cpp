/*
 * Checks the entry frame from outside: a table of exceptions and plain returns goes through
 * RunGuarded, and a trace capture shows which line each row left behind. Helpers build the rows,
 * so that a row holds the work, the status and the line expected of it. Further tests cover a text
 * accessor that throws, argument refusals, and real configuration errors raised by the parser. A
 * capture is opened before the guarded call and read after it, and a new one for each row keeps
 * the counts apart.
 */
#include "boundary/GuardBoundary.h"

#include "core/config/ComError.h"
#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/ManifestSynchronizer.h>
#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace {

using QVCore::HRESULT;
using QVCore::HResult;
using QVCore::Diagnostics::CScopedTraceCapture;
using QVCore::Diagnostics::TraceEventType;

// Serves purely as the label at the head of the traced lines; the function it names is not called
// with it.
constexpr char16_t kEntry[] = u"QVManifestSync::CManifestSynchronizer::GetComponents";

// Stands for the library's own kinds derived from the base (file synchronizer, patcher, container).
class CDerivedLibraryException : public QVCore::CException {
public:
    using CException::CException;
};

// An exception whose text accessor itself fails.
class CBrokenTextException : public QVCore::CException {
public:
    using CException::CException;
    // Throws a std::logic_error, a type unrelated to CException, so the test can tell this failure
    // from the exception first thrown.
    std::u16string GetFullMessage() const override { throw std::logic_error("no text"); }
};

// One row of the table: what to run, and the status and trace line it must leave.
struct Case {
    const char* row;
    std::function<HRESULT()> work;
    HRESULT expected;
    std::u16string expectedLine; // empty: nothing is traced
    TraceEventType type = TraceEventType::Error;
    // When true the exception must come out of the frame, and expected is not compared because no
    // status was returned.
    bool rethrown = false;
};

// A template because throw uses the static type: with a plain CException parameter the copy would
// be sliced, and each row would reach the CException handler instead of its own.
template <typename E>
Case Mapped(const char* row, const E& e, const char16_t* label, HRESULT expected)
{
    // The lambda holds its own copy of e, since the row outlives the temporary passed in. The
    // expected line takes its text from the same accessor the frame uses, so the table pins the
    // label and the layout, not the wording of the messages.
    return {row, [e]() -> HRESULT { throw e; }, expected,
            std::u16string(kEntry) + u" " + label + u": " + e.GetFullMessage()};
}

// For exceptions outside the CException family, whose full line the row spells out itself. The
// frame gives them Status::Fail without looking at their own code.
Case Raising(const char* row, std::function<void()> raise, std::u16string line)
{
    return {row, [raise]() -> HRESULT {
                raise();
                // Reached only if raise() comes back without throwing; the value differs from
                // Status::Fail, so the row then fails.
                return 0x7777;
            },
            QVCore::Status::Fail, std::move(line)};
}

// The empty line demands silence, even when the status is a failure such as 0x80004005: it is
// exceptions that are traced, not codes.
Case Returning(HRESULT status)
{
    return {"work returns", [status] { return status; }, status, u""};
}

TEST(GuardBoundary, MapsEveryKindToItsStatusAndOneTraceLine)
{
    using namespace QVCore;
    const std::u16string entry = kEntry;
    // The number that opens a row's name is the position of the handler it should reach, from 1
    // for arguments to 13 for the catch-all. Derived argument kinds must still meet handler 1. The
    // Win32 rows show the conversion: 2 becomes 0x80070002, 0x7FFF1234 loses its upper half and
    // becomes 0x80071234, and 0x80070057 is kept because it is negative already.
    const Case cases[] = {
        Mapped("1 argument", CArgumentException(u"p", u"bad p", QV_THROW_SITE), u"argument error", HResult(0x80070057)),
        Mapped("1 derived out of range before the base",
               CArgumentOutOfRangeException(u"count", u"7", u"", QV_THROW_SITE), u"argument error", HResult(0x80070057)),
        Mapped("1 derived null", CArgumentNullException(u"in", u"", QV_THROW_SITE), u"argument error",
               HResult(0x80070057)),
        Mapped("2 xml negative code kept", QVXml::CXmlException(HResult(0xC00CEE01), u"", QV_THROW_SITE),
               u"XML parsing error", HResult(0xC00CEE01)),
        Mapped("2 xml positive code made an HRESULT", QVXml::CXmlException(0x12345, u"x", QV_THROW_SITE),
               u"XML parsing error", HResult(0x80072345)),
        Mapped("2 xml zero", QVXml::CXmlException(0, u"x", QV_THROW_SITE), u"XML parsing error", 0),
        Mapped("3 format", CFormatException(u"not a number", QV_THROW_SITE), u"format error", HResult(0x8007000B)),
        Mapped("4 invalid operation", CInvalidOperationException(u"nope", QV_THROW_SITE), u"invalid operation",
               HResult(0x800710DD)),
        Mapped("5 not implemented", CNotImplementedException(u"later", QV_THROW_SITE), u"not-implemented",
               HResult(0x80004001)),
        Mapped("6 not supported", CNotSupportedException(u"never", QV_THROW_SITE), u"not-supported",
               HResult(0x80070032)),
        Mapped("7 timeout", CTimeoutException(u"slow", QV_THROW_SITE), u"timeout", HResult(0x800705B4)),
        Mapped("8 COM code unchanged", QVWin32::CComException(HResult(0x8000FFFF), u"com", QV_THROW_SITE),
               u"COM error", HResult(0x8000FFFF)),
        Mapped("8 COM positive code unchanged", QVWin32::CComException(3, u"com", QV_THROW_SITE), u"COM error", 3),
        Mapped("9 Win32 2", QVWin32::CWin32Exception(2, u"missing", QV_THROW_SITE), u"Win32 error",
               HResult(0x80070002)),
        Mapped("9 Win32 already an HRESULT", QVWin32::CWin32Exception(HResult(0x80070057), u"", QV_THROW_SITE),
               u"Win32 error", HResult(0x80070057)),
        Mapped("9 Win32 0 is success", QVWin32::CWin32Exception(0, u"", QV_THROW_SITE), u"Win32 error", 0),
        Mapped("9 Win32 keeps the low 16 bits", QVWin32::CWin32Exception(0x7FFF1234, u"", QV_THROW_SITE),
               u"Win32 error", HResult(0x80071234)),
        Mapped("10 base", CException(HResult(0x80001234), u"plain", QV_THROW_SITE), u"QVCore exception",
               HResult(0x80004005)),
        Mapped("10 derived library kind", CDerivedLibraryException(HResult(0x80040001), u"sync", QV_THROW_SITE),
               u"QVCore exception", HResult(0x80004005)),
        Raising("11 std exception", [] { throw std::runtime_error("disk on fire"); },
                entry + u" std exception: disk on fire"),
        Raising("11 std bad_alloc", [] { throw std::bad_alloc(); }, entry + u" std exception: std::bad_alloc"),
        Raising("12 COM wrapper error", [] { throw QVWin32::CComError(HResult(0x80004005), u"element missing"); },
                entry + u" ATL COM error: element missing"),
        Raising("12 COM wrapper error without text", [] { throw QVWin32::CComError(HResult(0x8007000E)); },
                entry + u" ATL COM error: COM error 0x8007000E."),
        {"13 unlisted kind", []() -> HRESULT { throw 42; }, 0, entry + u" unknown error", TraceEventType::Critical,
         true},
        Returning(0),
        Returning(1),
        Returning(HResult(0x80004005)),
        Returning(HResult(0x80070057)),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        // A value no row expects, so a status that was never assigned cannot pass for a result.
        HRESULT status = 0x7777;
        bool rethrown = false;
        try {
            // The whole frame, sentry included, as an entry point runs it.
            status = QVBoundary::RunGuarded(entry, [&] { return c.work(); });
        } catch (int value) {
            // Only an int is caught here, so another type leaving the frame would fail the test by
            // itself.
            rethrown = true;
            EXPECT_EQ(value, 42);
        }
        EXPECT_EQ(rethrown, c.rethrown);
        if (!c.rethrown) {
            EXPECT_EQ(static_cast<uint32_t>(status), static_cast<uint32_t>(c.expected));
        }
        const auto events = capture.GetEvents();
        // Rows that return normally end here, as there is no event to look at.
        if (c.expectedLine.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Must be an ASSERT: with an empty list the reads of events[0] below would be out of
        // range.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(QVTest::U8(events[0].message), QVTest::U8(c.expectedLine));
        EXPECT_EQ(events[0].type, c.type);
        EXPECT_EQ(events[0].source, u"QVN.ManifestSync");
        // The event names the function that holds the handlers, not the entry point, which appears
        // only in the message. Renaming or moving that function changes what is traced and breaks
        // this check.
        EXPECT_EQ(events[0].function, u"`anonymous-namespace'::GuardBoundary");
        EXPECT_EQ(events[0].file, "src/boundary/GuardBoundary.cpp");
    }
}

// An exception thrown inside a handler is not offered to the other handlers of the same try, so
// the logic_error gets past the std::exception handler too.
TEST(GuardBoundary, FailureOfTheTextAccessorLeavesUntraced)
{
    CScopedTraceCapture capture(QVTrace::ManifestSync());
    EXPECT_THROW(QVBoundary::GuardBoundary(kEntry,
                                           []() -> HRESULT {
                                               throw CBrokenTextException(QVCore::HResult(0x80004005), u"x",
                                                                          QV_THROW_SITE);
                                           }),
                 std::logic_error);
    // The accessor runs while the arguments of the trace call are evaluated, so it fails before a
    // line exists.
    EXPECT_TRUE(capture.GetEvents().empty());
}

// Stands in for an entry point. The macro expands in this body, so __PRETTY_FUNCTION__ yields this
// function's name, which the test then finds in the event.
HRESULT RefusingEntry(const char16_t* text, HRESULT code)
{
    return QV_REFUSE_ARGUMENT(text, code);
}

TEST(ArgumentRefusal, TracesTheTextUnformattedAndReturnsTheCode)
{
    struct {
        const char16_t* text;
        HRESULT code;
    } cases[] = {
        {u"Invalid pointer argument: manifestComponents.", QVBoundary::Refusal::ObjectMethod},
        {u"Bad %s and %d stay as written", QVBoundary::Refusal::CreateObject},
        {u"", QVBoundary::Refusal::FlatFunction},
    };
    for (const auto& c : cases) {
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        EXPECT_EQ(RefusingEntry(c.text, c.code), c.code);
        const auto events = capture.GetEvents();
        ASSERT_EQ(events.size(), 1u);
        // The %s and %d of the second row must come back literally; a text passed on as a format
        // would look for arguments that are not there.
        EXPECT_EQ(events[0].message, c.text);
        EXPECT_EQ(events[0].type, TraceEventType::Error);
        EXPECT_EQ(events[0].function, u"`anonymous-namespace'::RefusingEntry");
    }
    // The flat functions refuse with the plain Win32 number 87, not its HRESULT form 0x80070057,
    // while object methods refuse with an HRESULT.
    EXPECT_EQ(QVBoundary::Refusal::FlatFunction, 87);
    EXPECT_EQ(static_cast<uint32_t>(QVBoundary::Refusal::ObjectMethod), 0x80004003u);
}

} // namespace

namespace {

// The configuration reader's failures, as a host sees them through the frame.
TEST(GuardBoundary, ConfigurationFailuresReachTheirStatus)
{
    QVTest::TempDir dir;
    const auto wrap = [](const std::string& inner) {
        return "<configuration><qv><qvManifestSynchronizerConfig>" + inner +
               "</qvManifestSynchronizerConfig></qv></configuration>";
    };
    QVTest::WriteFile(dir / "good.config", wrap(R"(<localFiles path="/p"/>)"));
    QVTest::WriteFile(dir / "lower.config", wrap(R"(<localFiles path="/p"/><traceLog verbosity="verbose"/>)"));
    QVTest::WriteFile(dir / "nosection.config", std::string("<configuration/>"));
    QVTest::WriteFile(dir / "nolocal.config", wrap(""));
    // The first two tags take 15 and 4 characters, so a cut at 40 falls inside the start tag of
    // qvManifestSynchronizerConfig and leaves the XML unfinished.
    QVTest::WriteFile(dir / "truncated.config", wrap(R"(<localFiles path="/p"/>)").substr(0, 40));
    // A null lineStart marks the row that must succeed. The others give only the start of the
    // line, because what follows is the parser's own message.
    struct {
        const char* name;
        std::u16string argument;
        HRESULT expected;
        const char16_t* lineStart;
    } cases[] = {
        {"good", dir.U16("good.config"), 0, nullptr},
        {"empty argument", u"", HResult(0x80070057), u"E argument error: "},
        {"configuration text", u"<configuration/>", HResult(0x80070057), u"E argument error: "},
        {"verbosity not a level name", dir.U16("lower.config"), HResult(0x80070057), u"E argument error: "},
        {"no section", dir.U16("nosection.config"), HResult(0x800710DD), u"E invalid operation: "},
        {"required element missing", dir.U16("nolocal.config"), HResult(0x800710DD), u"E invalid operation: "},
        {"truncated file", dir.U16("truncated.config"), HResult(0xC00CEE01), u"E XML parsing error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        manifestSynchronization::QVManifestSynchronizerConfig config;
        // config is filled through the reference capture, since the frame can return nothing but a
        // status; the 0 is reached only when parsing did not throw.
        const HRESULT status = QVBoundary::GuardBoundary(u"E", [&]() -> HRESULT {
            config = manifestSynchronization::CQVManifestSynchronizer::ParseSynchronizerConfig(c.argument);
            return 0;
        });
        EXPECT_EQ(static_cast<uint32_t>(status), static_cast<uint32_t>(c.expected));
        const auto events = capture.GetEvents();
        if (!c.lineStart) {
            EXPECT_TRUE(events.empty());
            // Shows that the parsed value got out of the frame, not just a success status.
            EXPECT_EQ(config.LocalFilesPath, u"/p");
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(QVTest::U8(events[0].message.substr(0, std::u16string_view(c.lineStart).size())),
                  QVTest::U8(c.lineStart));
    }
}

} // namespace
