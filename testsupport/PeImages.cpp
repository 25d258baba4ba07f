/*
 * Generates a tiny C source and, when a version is asked for, a resource script, then runs the
 * matching cross tools on them to get a PE file. The generated sources and the resource object
 * stay in dir beside the image and share its base name, so images built in one folder need
 * different names.
 */
#include "testsupport/PeImages.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace QVTest {

namespace {
std::string Prefix(PeArch arch)
{
    return arch == PeArch::X86 ? "i686-w64-mingw32-" : "x86_64-w64-mingw32-";
}
} // namespace

bool HavePeToolchain()
{
    // Tools for both architectures must be present, even for a test that builds just one.
    return HaveTool("i686-w64-mingw32-gcc") && HaveTool("x86_64-w64-mingw32-gcc") &&
           HaveTool("i686-w64-mingw32-windres") && HaveTool("x86_64-w64-mingw32-windres");
}

std::filesystem::path BuildPeImage(const std::filesystem::path& dir, const std::string& name, const PeImageSpec& recipe)
{
    const auto source = dir / (name + ".c");
    {
        std::ofstream c(source);
        // The non-zero first element puts the array in initialised data, where its full size takes
        // up file space; an all-zero array could go to .bss and leave the file small.
        if (recipe.padding)
            c << "volatile unsigned char pad[" << recipe.padding << "] = {1};\n";
        if (recipe.kind == PeKind::Dll)
            c << "__declspec(dllexport) int answer(void) { return 42; }\n";
        else
            c << "int main(void) { return 0; }\n";
    }
    std::string objects;
    if (recipe.fileVersion) {
        const auto& v = *recipe.fileVersion;
        const std::string comma =
            std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," + std::to_string(v[3]);
        const auto rc = dir / (name + ".rc");
        std::ofstream r(rc);
        // FILEVERSION carries the requested numbers, {1, 2, 3, 4} as 1,2,3,4. PRODUCTVERSION and
        // the FileVersion string do not follow it, so reading the wrong field gives a different
        // answer.
        r << "1 VERSIONINFO\n"
          << "FILEVERSION " << comma << "\n"
          << "PRODUCTVERSION 9,8,7,6\n"
          << "FILEFLAGSMASK 0x3fL\nFILEFLAGS 0x0L\nFILEOS 0x40004L\nFILETYPE 0x1L\nFILESUBTYPE 0x0L\n"
          << "BEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904b0\"\n  BEGIN\n"
          << "   VALUE \"FileDescription\", \"test image\"\n"
          << "   VALUE \"FileVersion\", \"text that is not the fixed version\"\n"
          << "  END\n END\n BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\nEND\n";
        // Flushes the script to disk before windres, a separate process, reads it.
        r.close();
        const auto obj = dir / (name + ".res.o");
        const auto res = Run(Prefix(recipe.arch) + "windres -i " + Quote(rc) + " -o " + Quote(obj));
        EXPECT_EQ(res.exitCode, 0) << res.output;
        if (res.exitCode != 0)
            return {};
        objects = " " + Quote(obj);
    }
    const auto out = dir / (name + (recipe.kind == PeKind::Dll ? ".dll" : ".exe"));
    const auto res = Run(Prefix(recipe.arch) + "gcc -O1 -s " + std::string(recipe.kind == PeKind::Dll ? "-shared " : "") +
                         Quote(source) + objects + " -o " + Quote(out));
    EXPECT_EQ(res.exitCode, 0) << res.output;
    if (res.exitCode != 0)
        return {};
    return out;
}

} // namespace QVTest
