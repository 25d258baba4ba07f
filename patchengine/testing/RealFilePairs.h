// Real file pairs for patch tests and benchmarks: one file in two consecutive versions of an npm
// package, fetched once with `npm pack` and cached in the build folder, and a pair of related
// programs of this machine.
#pragma once

#include "testsupport/TestSupport.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QVPatchTest {

struct FilePair {
    std::string name;
    std::filesystem::path oldPath;
    std::filesystem::path newPath;
};

// One file in two versions of a package (npm's or Debian's).
struct PackagePairRecipe {
    std::string name;
    std::string package;
    std::string oldVersion;
    std::string newVersion;
    std::string file; // inside the unpacked package
};

// A large JavaScript file and a native executable, each in two consecutive releases.
inline std::vector<PackagePairRecipe> StandardNpmPairs()
{
    return {
        {"esbuild-linux-x64 executable", "@esbuild/linux-x64", "0.19.11", "0.19.12", "bin/esbuild"},
        {"typescript.js", "typescript", "5.3.3", "5.4.2", "lib/typescript.js"},
    };
}

// More executables for the benchmarks only (they take seconds each to patch): a Rust program.
inline std::vector<PackagePairRecipe> BenchmarkNpmPairs()
{
    return {{"biome (Rust) executable", "@biomejs/cli-linux-x64", "1.5.0", "1.5.1", "biome"}};
}

// A shared library in two consecutive versions of a Debian package, from the archive's pool.
inline std::vector<PackagePairRecipe> BenchmarkDebianPairs()
{
    return {{"libcrypto.so.3 (Debian)", "libssl3", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2",
             "usr/lib/x86_64-linux-gnu/libcrypto.so.3"}};
}

inline std::filesystem::path TestDataDir() { return QV_PATCH_TESTDATA_DIR; }

// The package's folder in the cache, fetched when missing; nothing when npm cannot fetch it
// (whyNot then says why).
inline std::optional<std::filesystem::path> FetchNpmPackage(const std::string& package, const std::string& version,
                                                           std::string& whyNot)
{
    std::string key = package + "-" + version;
    for (char& c : key) {
        if (c == '/' || c == '@')
            c = '_';
    }
    const std::filesystem::path cache = TestDataDir() / "npm";
    const std::filesystem::path target = cache / key;
    if (std::filesystem::exists(target / "done"))
        return target / "package";
    if (!QVTest::HaveTool("npm")) {
        whyNot = "npm is not installed";
        return std::nullopt;
    }
    std::filesystem::create_directories(cache);
    // One fetch at a time (tests run in parallel); the folder appears whole or not at all.
    const std::string script = "cd " + QVTest::Quote(cache) + " && flock .lock sh -c '" +
                               "test -f " + key + "/done && exit 0; " +
                               "tmp=$(mktemp -d ./fetch.XXXXXX) && cd \"$tmp\" && " +
                               "timeout 300 npm pack --loglevel=error " + package + "@" + version + " >/dev/null && " +
                               "tar xzf ./*.tgz && rm -f ./*.tgz && touch done && cd .. && rm -rf " + key +
                               " && mv \"$tmp\" " + key + " || { rm -rf \"$tmp\"; exit 1; }'";
    const QVTest::CommandResult r = QVTest::Run(script);
    if (r.exitCode != 0 || !std::filesystem::exists(target / "done")) {
        whyNot = "npm could not fetch " + package + "@" + version + ": " + r.output.substr(0, 400);
        return std::nullopt;
    }
    return target / "package";
}

// The pair's two files, their packages fetched with fetch(package, version, whyNot).
template <typename Fetch>
std::optional<FilePair> FetchPairWith(const PackagePairRecipe& recipe, Fetch fetch, std::string& whyNot)
{
    const auto oldDir = fetch(recipe.package, recipe.oldVersion, whyNot);
    if (!oldDir)
        return std::nullopt;
    const auto newDir = fetch(recipe.package, recipe.newVersion, whyNot);
    if (!newDir)
        return std::nullopt;
    FilePair pair{recipe.name + " " + recipe.oldVersion + " -> " + recipe.newVersion, *oldDir / recipe.file,
                  *newDir / recipe.file};
    if (!std::filesystem::is_regular_file(pair.oldPath) || !std::filesystem::is_regular_file(pair.newPath)) {
        whyNot = "the packages lack " + recipe.file;
        return std::nullopt;
    }
    return pair;
}

// The unpacked Debian package, fetched with apt-get download when missing (the cache layout is
// compare-tools.sh's); nothing when apt cannot fetch it.
inline std::optional<std::filesystem::path> FetchDebianPackage(const std::string& package, const std::string& version,
                                                              std::string& whyNot)
{
    const std::filesystem::path target = TestDataDir() / "deb" / (package + "-" + version);
    if (!std::filesystem::exists(target / "done")) {
        const std::string tmp = (target.string() + ".tmp");
        const QVTest::CommandResult r = QVTest::Run(
            "rm -rf " + QVTest::Quote(tmp) + " && mkdir -p " + QVTest::Quote(tmp) + " && cd " + QVTest::Quote(tmp) +
            " && apt-get download " + QVTest::Quote(package + "=" + version) +
            " >/dev/null && dpkg-deb -x ./*.deb root && rm -f ./*.deb && touch done && rm -rf " +
            QVTest::Quote(target) + " && mv " + QVTest::Quote(tmp) + " " + QVTest::Quote(target));
        if (r.exitCode != 0 || !std::filesystem::exists(target / "done")) {
            whyNot = "apt-get could not fetch " + package + "=" + version + ": " + r.output.substr(0, 400);
            return std::nullopt;
        }
    }
    return target / "root";
}

inline std::optional<FilePair> FetchNpmPair(const PackagePairRecipe& recipe, std::string& whyNot)
{
    return FetchPairWith(recipe, FetchNpmPackage, whyNot);
}

inline std::optional<FilePair> FetchDebianPair(const PackagePairRecipe& recipe, std::string& whyNot)
{
    return FetchPairWith(recipe, FetchDebianPackage, whyNot);
}

// Two programs of the build tool chain that share most of their code: a real pair of related
// executables that needs no network.
inline std::optional<FilePair> LocalPair(std::string& whyNot)
{
    FilePair pair{"ctest -> cpack", "/usr/bin/ctest", "/usr/bin/cpack"};
    if (!std::filesystem::is_regular_file(pair.oldPath) || !std::filesystem::is_regular_file(pair.newPath)) {
        whyNot = "/usr/bin/ctest or /usr/bin/cpack is missing";
        return std::nullopt;
    }
    return pair;
}

} // namespace QVPatchTest
