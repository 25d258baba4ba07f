/*
 * Throws real exceptions and checks what they recorded, then feeds hand-written signatures to the
 * name parser that yields the function part of such a record. The literals cover two compilers'
 * spellings, so the parser is tested on both whichever one builds the test. The last tests check
 * error codes, cloning through the base class, and the mapping between errno values and Win32
 * codes in both directions.
 */
#include <qvmanifestsync/core/Exception.h>

#include "core/base/String.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {
namespace inner {
// The unnamed namespace, the nesting and the method names all appear in the expected strings
// below, so renaming any of them breaks the first test.
struct Thing {
    static void Raise() { throw QVCore::CInvalidOperationException(u"broken", QV_THROW_SITE); }
    int operator++() { throw QVCore::CFormatException(u"op", QV_THROW_SITE); }
};
} // namespace inner
} // namespace

TEST(Exception, RecordsQualifiedFunctionFileAndLine)
{
    try {
        inner::Thing::Raise();
        FAIL() << "no exception";
    } catch (const QVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetFunction(), u"`anonymous-namespace'::inner::Thing::Raise");
        EXPECT_EQ(e.GetSourceFile(), u"src/core/base/Exception_test.cpp");
        EXPECT_GT(e.GetLine(), 0);
        EXPECT_EQ(e.GetErrorCode(), QVCore::HResult(0x80131509));
        EXPECT_EQ(e.GetMessage(), u"broken");
        const std::u16string full = e.GetFullMessage();
        EXPECT_NE(full.find(u"broken"), std::u16string::npos);
        EXPECT_NE(full.find(u"Exception_test.cpp"), std::u16string::npos);
    }
    try {
        inner::Thing t;
        ++t;
    } catch (const QVCore::CException& e) {
        // The recorded name has a space between "operator" and its symbol, although the
        // declaration has none.
        EXPECT_EQ(e.GetFunction(), u"`anonymous-namespace'::inner::Thing::operator ++");
    }
}

TEST(Exception, NamesOfTemplatesAndReturnTypes)
{
    // Both the return type and the parameters contain "::", so the name has to be cut out between
    // them.
    EXPECT_EQ(QVCore::QualifiedFunctionName("std::unique_ptr<QVCore::CVersion> fileSynchronization::CFileSynchronizer::"
                                            "GetLocalFileVersion(const std::u16string&, FileType)"),
              u"fileSynchronization::CFileSynchronizer::GetLocalFileVersion");
    EXPECT_EQ(QVCore::QualifiedFunctionName("T QVXml::CXmlReader::GetAttributeAs(const char16_t*) [with T = int]"),
              u"QVXml::CXmlReader::GetAttributeAs");
    // A constructor has no return type to strip.
    EXPECT_EQ(QVCore::QualifiedFunctionName("fileSynchronization::CCoreFileDesc::CCoreFileDesc(QVXml::CXmlReader&)"),
              u"fileSynchronization::CCoreFileDesc::CCoreFileDesc");
    // clang's spelling of the same names.
    EXPECT_EQ(QVCore::QualifiedFunctionName("T QVXml::CXmlReader::GetAttributeAs(const char16_t *) [T = int]"),
              u"QVXml::CXmlReader::GetAttributeAs");
    // The first parenthesis here belongs to the namespace and does not open the parameter list.
    EXPECT_EQ(QVCore::QualifiedFunctionName("void (anonymous namespace)::inner::Thing::Raise()"),
              u"`anonymous-namespace'::inner::Thing::Raise");
    // Template arguments of the class stay in the name, while the trailing const goes.
    EXPECT_EQ(QVCore::QualifiedFunctionName("int QVCore::CVector<int>::operator[](size_t) const"),
              u"QVCore::CVector<int>::operator []");
    // The "*&" touches the name with no space between, and must still be dropped.
    EXPECT_EQ(QVCore::QualifiedFunctionName("static const char16_t *&QVCore::Names::Find(int)"), u"QVCore::Names::Find");
}

TEST(Exception, KindsCarryTheirCodesAndClone)
{
    const QVCore::CArgumentOutOfRangeException range(u"value", u"True", u"", QV_THROW_SITE);
    EXPECT_EQ(range.GetErrorCode(), QVCore::Status::InvalidArg);
    EXPECT_EQ(range.GetActualValue(), u"True");
    EXPECT_NE(range.GetErrorMessage().find(u"value"), std::u16string::npos);
    // The caller owns the clone. Throwing through the base pointer must raise the derived type, or
    // handlers for it would miss the exception.
    std::unique_ptr<QVCore::CException> copy(range.Clone());
    EXPECT_THROW(copy->Throw(), QVCore::CArgumentOutOfRangeException);
    EXPECT_EQ(QVCore::CNotSupportedException(u"", QV_THROW_SITE).GetErrorCode(), QVCore::HResult(0xF3351BB6));
    EXPECT_EQ(QVWin32::CWin32Exception(2, u"", QV_THROW_SITE).GetErrorMessage(),
              u"The system cannot find the file specified.");
    EXPECT_EQ(QVCore::HResultFromWin32(2), QVCore::HResult(0x80070002));
    EXPECT_EQ(QVCore::HResultFromWin32(0), 0);
    // A value that is already an HRESULT passes through unchanged, and zero stays zero; only a
    // plain code such as 2 gains the 0x8007 upper half.
    EXPECT_EQ(QVCore::HResultFromWin32(QVCore::HResult(0x80070057)), QVCore::HResult(0x80070057));
}

TEST(Exception, Win32CodesOfErrnoValuesLeadBackToAnErrnoOfTheSameCode)
{
    // Every errno value that the file layer reports, through its Win32 code and back.
    for (const int e : {ENOENT, ENOTDIR, EACCES, EPERM, EROFS, EBADF, ENOMEM, EIO, EBUSY, EEXIST, EINVAL, ENOSPC,
                        EDQUOT, ENOTEMPTY, ENAMETOOLONG, EXDEV, ENOTSUP}) {
        SCOPED_TRACE(e);
        const int32_t code = QVWin32::CWin32Exception::FromErrno(e);
        // Several errno values may share one code, so the way back may give another errno; only
        // the codes are compared.
        const int back = QVWin32::CWin32Exception::ToErrno(code);
        EXPECT_NE(back, 0);
        EXPECT_EQ(QVWin32::CWin32Exception::FromErrno(back), code);
    }
    EXPECT_EQ(QVWin32::CWin32Exception::ToErrno(QVCore::Win32Error::DiskFull), ENOSPC);
    // Zero is the answer for a code that has no errno counterpart.
    EXPECT_EQ(QVWin32::CWin32Exception::ToErrno(1359), 0);
}
