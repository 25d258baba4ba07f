#pragma once

// The floor's bare steps shared by the synchronization benchmarks: libzip and OpenSSL alone.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace SyncBench {

// Every entry of the archive inflated and hashed with SHA-256 once.
inline void HashEveryPart(const std::string& path)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive)
        throw std::runtime_error("zip_open " + path);
    std::vector<uint8_t> buffer(1 << 16);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        zip_int64_t n;
        while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0)
            EVP_DigestUpdate(md, buffer.data(), static_cast<size_t>(n));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md, digest, &length);
        benchmark::DoNotOptimize(digest);
        zip_fclose(file);
    }
    EVP_MD_CTX_free(md);
    zip_discard(archive);
}

} // namespace SyncBench
