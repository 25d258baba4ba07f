// Content for synchronization tests and benchmarks: parts made from files of this machine (text,
// executables, compressed files; some stored opaque), and the next version of a set of parts
// with edited, deleted, added and renamed parts. Test code only.
#pragma once

#include "producer/ContainerWriter.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace SyncTest {

// Regular files under the usual system folders, in a fixed order, each of at most maxBytes;
// count of them spread over the folders.
inline std::vector<std::filesystem::path> MachineFiles(size_t count, uintmax_t maxBytes)
{
    namespace fs = std::filesystem;
    const char* roots[] = {"/usr/include", "/usr/bin", "/usr/share/doc", "/usr/lib/x86_64-linux-gnu", "/usr/share"};
    std::vector<std::vector<fs::path>> byRoot;
    for (const char* root : roots) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->is_symlink(e2) || !it->is_regular_file(e2))
                continue;
            const auto size = it->file_size(e2);
            if (!e2 && size > 0 && size <= maxBytes)
                found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        byRoot.push_back(std::move(found));
    }
    // Round robin over the folders, each walked with a stride so that the picks spread out.
    std::vector<fs::path> picked;
    std::vector<size_t> next(byRoot.size(), 0);
    for (size_t round = 0; picked.size() < count; ++round) {
        bool any = false;
        for (size_t r = 0; r < byRoot.size() && picked.size() < count; ++r) {
            const auto& list = byRoot[r];
            const size_t stride = std::max<size_t>(1, list.size() / (count / byRoot.size() + 1));
            const size_t at = next[r] * stride + round % stride;
            if (at < list.size() && next[r] < list.size()) {
                picked.push_back(list[at]);
                ++next[r];
                any = true;
            }
        }
        if (!any)
            break;
    }
    return picked;
}

inline std::vector<uint8_t> Read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One part per file: every fifth stored opaque (".obf" names, so that every version types them
// alike), every seventh stored without compression.
inline std::vector<Producer::ContainerPart> PartsFromFiles(const std::vector<std::filesystem::path>& files,
                                                          size_t first = 0)
{
    std::vector<Producer::ContainerPart> parts;
    for (size_t i = 0; i < files.size(); ++i) {
        const size_t n = first + i;
        const bool opaque = n % 5 == 0;
        std::string stem = files[i].filename().string();
        for (char& c : stem)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
                c = '_';
        const std::string name = (opaque ? "opaque/" : "files/") + std::to_string(n) + "-" + stem +
                                 (opaque ? ".obf" : "");
        Producer::ContainerPart part;
        part.name = std::u16string(name.begin(), name.end());
        part.bytes = Read(files[i]);
        part.compress = n % 7 != 0;
        part.opaque = opaque;
        parts.push_back(std::move(part));
    }
    return parts;
}

// count parts of this machine's files whose sizes add up to about totalBytes: each file is cut,
// or extended with the files after the chosen ones (the list starts over when they run out).
inline std::vector<Producer::ContainerPart> ScaledParts(size_t count, uint64_t totalBytes, uint32_t seed = 7)
{
    auto files = MachineFiles(count * 2, 4u << 20);
    std::mt19937 random(seed);
    std::shuffle(files.begin(), files.end(), random);
    if (files.empty())
        return {};
    std::vector<std::filesystem::path> used;
    for (size_t i = 0; i < count; ++i)
        used.push_back(files[i % files.size()]);
    auto parts = PartsFromFiles(used);
    uint64_t total = 0;
    for (const auto& p : parts)
        total += p.bytes.size();
    const double factor = static_cast<double>(totalBytes) / static_cast<double>(std::max<uint64_t>(1, total));
    size_t spare = count;
    for (auto& p : parts) {
        const size_t want = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(p.bytes.size()) * factor));
        for (size_t tries = 0; p.bytes.size() < want && tries < files.size(); ++tries) {
            const auto more = Read(files[spare++ % files.size()]);
            p.bytes.insert(p.bytes.end(), more.begin(),
                           more.begin() + static_cast<std::ptrdiff_t>(std::min(more.size(), want - p.bytes.size())));
        }
        p.bytes.resize(std::min(p.bytes.size(), want));
    }
    return parts;
}

// Rewrites about fraction of the part's bytes in place and inserts a few, deterministically.
inline void Edit(std::vector<uint8_t>& bytes, std::mt19937& random, double fraction)
{
    const size_t length = std::max<size_t>(1, static_cast<size_t>(bytes.size() * fraction));
    const size_t at = bytes.size() > length ? random() % (bytes.size() - length) : 0;
    for (size_t i = at; i < std::min(bytes.size(), at + length); ++i)
        bytes[i] = static_cast<uint8_t>(random());
    const std::string inserted = "inserted " + std::to_string(random());
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at / 2)), inserted.begin(),
                 inserted.end());
}

struct Evolution {
    // Share of the parts whose content changes, and share of each such part's bytes.
    double editedParts = 0.1;
    double editedBytes = 0.3;
    size_t deletes = 3;
    size_t renames = 3;
    // The first edited part; the default, the seed, makes each version edit other parts.
    std::optional<size_t> firstEdited;
    // When not empty, exactly the parts of these names are edited, and editedParts is unused.
    std::set<std::u16string> editedNames;
    // Content for added parts.
    std::vector<Producer::ContainerPart> additions;
    uint32_t seed = 1;
};

// The next version: some parts edited (opaque ones among them), some deleted, some renamed,
// the additions added; the rest left as they are.
inline std::vector<Producer::ContainerPart> Evolve(std::vector<Producer::ContainerPart> parts, const Evolution& how)
{
    std::mt19937 random(how.seed);
    const size_t every = std::max<size_t>(1, static_cast<size_t>(1.0 / how.editedParts));
    if (!how.editedNames.empty()) {
        for (auto& part : parts)
            if (how.editedNames.count(part.name))
                Edit(part.bytes, random, how.editedBytes);
    } else {
        for (size_t i = how.firstEdited.value_or(how.seed % every); i < parts.size(); i += every)
            Edit(parts[i].bytes, random, how.editedBytes);
    }
    for (size_t k = 0; k < how.renames && k < parts.size(); ++k) {
        auto& part = parts[(k * 37 + how.seed * 11 + 5) % parts.size()];
        part.name = u"moved/" + std::u16string(1, static_cast<char16_t>(u'a' + how.seed % 26)) + u"-" + part.name;
    }
    for (size_t k = 0; k < how.deletes && !parts.empty(); ++k)
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>((k * 53 + how.seed * 7 + 3) % parts.size()));
    parts.insert(parts.end(), how.additions.begin(), how.additions.end());
    return parts;
}

} // namespace SyncTest
