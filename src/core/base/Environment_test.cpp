/*
 * Checks the environment lookups against the real process, with ScopedEnv setting the variables a
 * case needs. A bad version text must give the default and not an error.
 */
#include "core/base/Environment.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using QVCore::CEnvironment;
using QVCore::CVersion;

namespace {

using QVTest::ScopedEnv;

} // namespace

TEST(Environment, OsVersionIsTenUnlessSet)
{
    struct Case {
        const char* setting;
        CVersion expected;
    } cases[] = {
        {nullptr, CVersion(10, 0)},
        {"5.1", CVersion(5, 1)},
        {"6.1.7601", CVersion(6, 1, 7601)},
        {"", CVersion(10, 0)},
        {"five", CVersion(10, 0)},
    };
    for (const auto& c : cases) {
        // A null setting stands for the unset variable, while "" is set but holds no version; both
        // must give 10.0.
        ScopedEnv env("QV_OS_VERSION", c.setting);
        EXPECT_EQ(CEnvironment::GetOSVersion(), c.expected) << (c.setting ? c.setting : "(unset)");
    }
}

TEST(Environment, VariablesAndExecutable)
{
    {
        ScopedEnv env("QV_TEST_VARIABLE", "caf\xC3\xA9");
        EXPECT_EQ(CEnvironment::GetEnvironmentVariable(u"QV_TEST_VARIABLE"), std::u16string(u"caf\u00e9"));
    }
    // The inner block has ended, so its setting must be gone.
    EXPECT_FALSE(CEnvironment::GetEnvironmentVariable(u"QV_TEST_VARIABLE").has_value());
    EXPECT_FALSE(CEnvironment::GetEnvironmentVariable(u"").has_value());
    EXPECT_FALSE(CEnvironment::GetEnvironmentVariable(u"PATH=").has_value());

    const std::u16string exe = CEnvironment::GetExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), u'/');
    // Compares the files themselves, so the path's spelling does not matter.
    EXPECT_TRUE(std::filesystem::equivalent(QVTest::U8(exe), "/proc/self/exe"));
}
