/*
 * Checks the text, type and position of the trace lines that a scope produces when left normally,
 * by an exception, or by an exception during another unwinding, and that they pass an
 * activity-only level. Each run gives a fresh source a capture and reads back what arrived.
 */
#include "synchronizer/ScopeTracer.h"

#include "core/diag/TraceListeners.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using manifestSynchronization::ScopeTracer;
using QVCore::Diagnostics::CScopedTraceCapture;
using QVCore::Diagnostics::CTraceSource;
using QVCore::Diagnostics::TraceEventType;

// The traced function: its name must match the one expected in the test below, and the throw
// leaves it while the tracer is alive.
void Operation(CTraceSource& source, bool fail)
{
    QV_SCOPE_TRACER(source);
    if (fail)
        throw std::runtime_error("failed");
}

// Leaves an operation by an exception while another one is already in flight.
struct UnwindsIntoOperation {
    CTraceSource& source;
    ~UnwindsIntoOperation()
    {
        // Caught inside the destructor, since an exception that leaves a destructor during
        // unwinding ends the program.
        try {
            Operation(source, true);
        } catch (const std::runtime_error&) {
        }
    }
};

TEST(ScopeTracer, BracketsTheOperationWithStartAndStopLines)
{
    // The tracer gets the compiler's decorated text, so this also fixes the reduced form: no
    // return type or parameters, and the unnamed namespace spelled this way.
    const std::u16string name = u"`anonymous-namespace'::Operation";
    struct Case {
        const char* name;
        std::function<void(CTraceSource&)> run;
        std::u16string leaving;
    } cases[] = {
        {"normal return", [](CTraceSource& s) { Operation(s, false); }, u"Leaving " + name + u"."},
        {"left by an exception",
         [](CTraceSource& s) {
             try {
                 Operation(s, true);
             } catch (const std::runtime_error&) {
             }
         },
         u"Leaving '" + name + u"' with 1 uncaught exception(s)."},
        {"left by an exception during unwinding",
         [](CTraceSource& s) {
             try {
                 // The logic_error starts unwinding, which destroys the guard; its destructor
                 // causes a second exception while the first is in flight, hence the count of 2.
                 UnwindsIntoOperation guard{s};
                 throw std::logic_error("outer");
             } catch (const std::logic_error&) {
             }
         },
         u"Leaving '" + name + u"' with 2 uncaught exception(s)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTraceSource source(u"QVN.Test");
        CScopedTraceCapture capture(source);
        c.run(source);
        const auto events = capture.GetEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(QVTest::U8(events[0].message), QVTest::U8(u"Entering " + name + u"."));
        EXPECT_EQ(events[0].type, TraceEventType::Start);
        EXPECT_EQ(QVTest::U8(events[1].message), QVTest::U8(c.leaving));
        EXPECT_EQ(events[1].type, TraceEventType::Stop);
        for (const auto& e : events) {
            EXPECT_EQ(e.function, name);
            EXPECT_EQ(e.file, "src/synchronizer/ScopeTracer_test.cpp");
            // Start and stop share the macro's line, not the line where the scope ends.
            EXPECT_EQ(e.line, events[0].line);
        }
    }
}

TEST(ScopeTracer, ActivityTracingPassesOnlyTheBrackets)
{
    CTraceSource source(u"QVN.Test");
    CScopedTraceCapture capture(source, QVCore::Diagnostics::SourceLevels::ActivityTracing);
    {
        // The inner block ends before the messages are read, so that the stop line is among them.
        ScopeTracer tracer(source, u"manifestSynchronization::CQVManifestSynchronizer::GetComponents", "f.cpp", 9);
        QV_TRACE(source, TraceEventType::Information, u"not at this level");
    }
    const auto messages = capture.GetMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], u"Entering manifestSynchronization::CQVManifestSynchronizer::GetComponents.");
    EXPECT_EQ(messages[1], u"Leaving manifestSynchronization::CQVManifestSynchronizer::GetComponents.");
}

} // namespace
