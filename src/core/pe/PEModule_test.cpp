/*
 * Checks version reading against small PE images built by a cross compiler, and against damaged
 * copies of them. The suite builds the images once into a shared folder, and each fixture test
 * reads them by name through Image. Intact images must give the version they were built with,
 * truncated ones that version or none, and images with one rewritten field none at all. A last
 * test, which needs no images, checks the path of the running program.
 */
#include "core/pe/PEImage.h"
#include "core/pe/PEModule.h"

#include "core/base/ByteReader.h"
#include "testsupport/PeImages.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using QVCore::CVersion;
using QVCore::PE::CPEImage;
using QVTest::PeArch;
using QVTest::PeKind;

namespace {

// Building images runs external compilers, so they are made once per suite and shared through
// static pointers. The tests change only copies of the bytes, never the built files.
class PEModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning here leaves s_images null, and SetUp takes that as the sign to skip each test.
        if (!QVTest::HavePeToolchain())
            return;
        s_dir = new QVTest::TempDir();
        s_images = new std::map<std::string, std::filesystem::path>();
        // The versions are chosen to expose mix-ups: 1, 2, 3, 4 shows swapped fields, and 65535
        // shows a field that is cut or read as signed. The two images without a version cover both
        // widths.
        const struct {
            const char* name;
            QVTest::PeImageSpec recipe;
        } images[] = {
            {"x86exe", {PeArch::X86, PeKind::Exe, std::array{1, 2, 3, 4}}},
            {"x64exe", {PeArch::X64, PeKind::Exe, std::array{10, 0, 19041, 65535}}},
            {"x86dll", {PeArch::X86, PeKind::Dll, std::array{65535, 1, 0, 7}}},
            {"x64dll", {PeArch::X64, PeKind::Dll, std::array{0, 0, 0, 1}}},
            {"x86none", {PeArch::X86, PeKind::Exe, std::nullopt}},
            {"x64none", {PeArch::X64, PeKind::Dll, std::nullopt}},
        };
        for (const auto& i : images)
            (*s_images)[i.name] = QVTest::BuildPeImage(s_dir->Path(), i.name, i.recipe);
    }
    static void TearDownTestSuite()
    {
        // Deleting null is harmless, so this also works when the suite was skipped.
        delete s_images;
        delete s_dir;
        s_images = nullptr;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_images)
            GTEST_SKIP() << "mingw-w64 cross compilers are not installed";
    }

    static std::filesystem::path Image(const std::string& name) { return s_images->at(name); }

    // Goes through a real file so that the mapping in CPEModule is exercised along with the
    // parser. The folder is local to the call, so nothing is left for the next case.
    static bool VersionOfBytes(const std::vector<uint8_t>& bytes, CVersion& v)
    {
        QVTest::TempDir dir;
        QVTest::WriteFile(dir / "img", bytes);
        return QVWin32::CPEModule::GetVersion(dir.U16("img"), v);
    }

    static QVTest::TempDir* s_dir;
    static std::map<std::string, std::filesystem::path>* s_images;
};

QVTest::TempDir* PEModuleTest::s_dir = nullptr;
std::map<std::string, std::filesystem::path>* PEModuleTest::s_images = nullptr;

TEST_F(PEModuleTest, ReadsFixedFileVersionOfRealImagesAsExiftoolDoes)
{
    const struct {
        const char* name;
        bool pe32Plus;
        CVersion expected;
    } cases[] = {
        {"x86exe", false, CVersion(1, 2, 3, 4)},
        {"x64exe", true, CVersion(10, 0, 19041, 65535)},
        {"x86dll", false, CVersion(65535, 1, 0, 7)},
        {"x64dll", true, CVersion(0, 0, 0, 1)},
    };
    // The comparison with exiftool is a second opinion and is left out where the tool is missing;
    // the expected versions are checked either way.
    const bool haveExiftool = QVTest::HaveTool("exiftool");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image only views these bytes, so they need a named variable that outlives it.
        const auto bytes = QVTest::ReadFile(Image(c.name));
        const auto image = CPEImage::Parse(bytes);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->IsPE32Plus(), c.pe32Plus);

        CVersion v;
        ASSERT_TRUE(QVWin32::CPEModule::GetVersion(QVTest::U16(Image(c.name).string()), v));
        EXPECT_EQ(v, c.expected) << QVTest::U8(v.ToString());
        EXPECT_EQ(v.ToString(4), c.expected.ToString(4));
        if (haveExiftool) {
            auto r = QVTest::Run("exiftool -s3 -FileVersionNumber " + QVTest::Quote(Image(c.name)));
            ASSERT_EQ(r.exitCode, 0) << r.output;
            // The tool ends its output with a line break, which has to go before the texts can be
            // compared.
            while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r'))
                r.output.pop_back();
            EXPECT_EQ(r.output, QVTest::U8(v.ToString(4)));
        }
    }
}

TEST_F(PEModuleTest, AnswersFalseAndLeavesVersionAloneWithoutAVersionResource)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "text.txt", std::string("MZ but only text, not an image at all ....................."));
    QVTest::WriteFile(dir / "empty", std::vector<uint8_t>{});
    // These fail at different stages: the built images parse but hold no version, the text begins
    // with the DOS magic and nothing more, the empty file is never mapped, and the folder opens
    // but is not a regular file.
    const std::u16string paths[] = {
        QVTest::U16(Image("x86none").string()),
        QVTest::U16(Image("x64none").string()),
        dir.U16("text.txt"),
        dir.U16("empty"),
        dir.U16("missing.exe"),
        dir.U16(), // a folder
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(QVTest::U8(p));
        // A version that none of the files contains shows whether GetVersion wrote to its output
        // despite failing.
        CVersion v(7, 7, 7, 7);
        EXPECT_FALSE(QVWin32::CPEModule::GetVersion(p, v));
        EXPECT_EQ(v, CVersion(7, 7, 7, 7));
    }
}

// Every prefix of a real image either still holds the whole version or has none: never a crash,
// never a different version.
TEST_F(PEModuleTest, TruncatedImagesGiveTheVersionOrNone)
{
    // One 32-bit program and one 64-bit library, so both optional header layouts are cut.
    for (const char* name : {"x86exe", "x64dll"}) {
        const auto bytes = QVTest::ReadFile(Image(name));
        CVersion full;
        ASSERT_TRUE(VersionOfBytes(bytes, full));
        bool sawNone = false;
        // The headers are cut at every byte up to 1024, where each byte can decide a check; after
        // that steps of 97 keep the run short.
        for (size_t len = 0; len < bytes.size(); len += (len < 1024 ? 1 : 97)) {
            const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(len));
            const auto image = CPEImage::Parse(prefix);
            const auto fixed = image ? image->FixedVersion() : std::nullopt;
            if (fixed)
                EXPECT_EQ(CVersion(fixed->major, fixed->minor, fixed->build, fixed->revision), full) << len;
            else
                sawNone = true;
        }
        // Guards the loop itself: length 0 cannot hold a version, so at least one prefix must have
        // given none.
        EXPECT_TRUE(sawNone);
    }
}

// The resource tree of a real image, with one field rewritten per case.
TEST_F(PEModuleTest, HostileResourceTreesGiveNoVersion)
{
    const auto original = QVTest::ReadFile(Image("x64exe"));
    const auto image = CPEImage::Parse(original);
    ASSERT_TRUE(image);
    const auto dir = image->Directory(QVCore::PE::DirectoryResource);
    ASSERT_TRUE(dir);
    const auto rootOpt = image->RvaToOffset(dir->virtualAddress, 16);
    ASSERT_TRUE(rootOpt);
    const size_t root = *rootOpt;

    // memcpy is used because the fields need not be aligned for their type within the vector.
    auto u16At = [](std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    auto u32At = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    // Reads from the untouched original, so the offsets below hold for each case's fresh copy.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        QVCore::CByteReader(original).PeekAt(at, v);
        return v;
    };
    // The RT_VERSION entry of the root (the real image has only that type).
    const size_t typeEntry = root + 16;
    // Everything below relies on this entry being the first of the root, so a differently laid out
    // image stops the test here.
    ASSERT_EQ(u32(typeEntry), QVCore::PE::ResourceTypeVersion);
    // An entry's second field is at 4; masking off the top bit leaves the subdirectory's offset
    // from the root. Skipping 16 bytes of header reaches the first entry of each directory.
    const size_t nameDir = root + (u32(typeEntry + 4) & 0x7FFFFFFF);
    const size_t langDir = root + (u32(nameDir + 16 + 4) & 0x7FFFFFFF);
    // The language entry leads to data rather than a directory, so its offset has no flag to mask.
    const size_t dataEntry = root + u32(langDir + 16 + 4);
    // The data entry starts with an RVA, which is mapped through the sections; four bytes are
    // enough to find the start of the block.
    const size_t block = *image->RvaToOffset(u32(dataEntry), 4);

    const struct {
        const char* field;
        std::function<void(std::vector<uint8_t>&)> mutate;
    } cases[] = {
        {"type entry loops to the root", [&](auto& b) { u32At(b, typeEntry + 4, 0x80000000u); }},
        {"name entry loops to the name directory",
         [&](auto& b) { u32At(b, nameDir + 16 + 4, 0x80000000u | static_cast<uint32_t>(nameDir - root)); }},
        {"type entry points past the file", [&](auto& b) { u32At(b, typeEntry + 4, 0xFFFFFFF0u); }},
        {"root claims 65535 id entries", [&](auto& b) { u16At(b, root + 14, 0xFFFF); }},
        {"root claims 65535 named entries", [&](auto& b) { u16At(b, root + 12, 0xFFFF); }},
        {"type id is not RT_VERSION", [&](auto& b) { u32At(b, typeEntry, 3); }},
        {"language entry is a directory", [&](auto& b) { u32At(b, langDir + 16 + 4, 0x80000000u); }},
        {"data RVA outside every section", [&](auto& b) { u32At(b, dataEntry, 0x7FFFFFF0u); }},
        {"data size 4 GiB", [&](auto& b) { u32At(b, dataEntry + 4, 0xFFFFFFFFu); }},
        {"block key misspelt", [&](auto& b) { b[block + 6] = 'W'; }},
        {"fixed info signature wrong", [&](auto& b) { u32At(b, block + 40, 0xFEEF04BC); }},
        {"value length too short", [&](auto& b) { u16At(b, block + 2, 51); }},
        {"resource directory size 0", [&](auto& b) {
             // In PE32+ the directories begin at 112 and take 8 bytes each, so the resource entry
             // is at 128 and its size four bytes further on.
             const size_t dd = image->OptionalHeaderOffset() + 112 + 2 * 8;
             u32At(b, dd + 4, 0);
         }},
        {"section count exceeds the file", [&](auto& b) { u16At(b, image->PeHeaderOffset() + 6, 0xFFFF); }},
        {"e_lfanew past the end", [&](auto& b) { u32At(b, 60, 0x7FFFFFFF); }},
        {"optional magic unknown", [&](auto& b) { u16At(b, image->OptionalHeaderOffset(), 0x107); }},
    };
    CVersion unchanged;
    // The unmodified bytes must give a version first; otherwise the cases below could all pass for
    // an unrelated reason.
    ASSERT_TRUE(VersionOfBytes(original, unchanged));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Each case starts from a fresh copy, so a refusal comes from its one change alone.
        auto bytes = original;
        c.mutate(bytes);
        CVersion v(7, 7, 7, 7);
        EXPECT_FALSE(VersionOfBytes(bytes, v));
        EXPECT_EQ(v, CVersion(7, 7, 7, 7));
    }
}

TEST(PEModule, ModuleFileNameIsTheRunningExecutable)
{
    const auto path = QVWin32::CPEModule::GetModuleFileNameW();
    // The link is resolved with canonical, so the expected value is the real path and not the
    // link's own name.
    EXPECT_EQ(std::filesystem::path(QVTest::U8(path)), std::filesystem::canonical("/proc/self/exe"));
}

} // namespace
