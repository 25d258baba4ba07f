/*
 * Runs the signature decision through a table of statuses and settings, checking the verdict and
 * the message for each row. No manifest or signature file is needed, because the status is set by
 * hand.
 */
#include "qvsync/SignaturePolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using fileSynchronization::ManifestSignatureInfo;
using fileSynchronization::ManifestSignatureStatus;
using qvsync::DecideManifestSignature;
using qvsync::ManifestVerdict;
using ::testing::HasSubstr;

} // namespace

TEST(SignaturePolicy, PresentSignaturesAreAlwaysCheckedAndAbsentOnesFollowTheSetting)
{
    using S = ManifestSignatureStatus;
    using V = ManifestVerdict;
    // The NotSigned rows cover the four combinations of the two flags. The rows for bad, untrusted
    // and expired signatures vary the flags to show that the refusal stands regardless.
    const struct {
        S status;
        bool requireSigned;
        bool warnedBefore;
        V verdict;
        const char* message; // a part of it; "" for none
    } cases[] = {
        {S::Valid, false, false, V::Accept, ""},
        {S::Valid, true, false, V::Accept, ""},
        {S::NotSigned, false, false, V::AcceptWithWarning, "warning: the manifest M is not signed"},
        {S::NotSigned, false, true, V::Accept, ""},
        {S::NotSigned, true, false, V::Refuse, "the manifest M is not signed (no M.p7s), and signed manifests are required"},
        {S::NotSigned, true, true, V::Refuse, "signed manifests are required"},
        {S::BadSignature, false, false, V::Refuse, "the manifest M is refused: why it is"},
        {S::UntrustedSigner, false, true, V::Refuse, "refused: why it is"},
        {S::Expired, false, false, V::Refuse, "refused: why it is"},
        {S::Expired, true, false, V::Refuse, "refused: why it is"},
    };
    for (const auto& c : cases) {
        // Names the failing row, since the assertions share the same lines for every case.
        SCOPED_TRACE(testing::Message() << "status " << static_cast<int>(c.status) << ", required " << c.requireSigned
                                        << ", warned " << c.warnedBefore);
        ManifestSignatureInfo info;
        // The reason is filled in even for Valid and NotSigned, so their rows also show that an
        // accepted signature passes no text on.
        info.status = c.status;
        info.message = u"why it is";
        const auto decision = DecideManifestSignature(info, "M", c.requireSigned, c.warnedBefore);
        EXPECT_EQ(decision.verdict, c.verdict);
        // An empty expectation needs an exact comparison, as HasSubstr("") would match any
        // message.
        if (*c.message) {
            EXPECT_THAT(decision.message, HasSubstr(c.message));
        } else {
            EXPECT_EQ(decision.message, "");
        }
    }
}
