/*
 * Picks the first environment variable with a value and loads the certificates it names into an
 * OpenSSL store. The store is handed to the result only after loading succeeded; on the other
 * paths the result stays without one and carries a text that says why. A bad path in the chosen
 * setting ends the search: later settings are not tried.
 */
#include "core/x509/TrustAnchors.h"

#include "core/base/Format.h"
#include "core/crypto/OpenSslContext.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

namespace QVCore::Security::Cryptography {

namespace {

std::u16string NotSetText(std::initializer_list<TrustSetting> settings)
{
    std::u16string names;
    size_t index = 0;
    for (const TrustSetting& s : settings) {
        // Three names come out as "A, B and C", two as "A and B".
        if (index > 0)
            names += index + 1 == settings.size() ? u" and " : u", ";
        names += Format(u"%S", s.name);
        ++index;
    }
    return Format(settings.size() > 1 ? u"%s are not set: there are no trust anchors"
                                      : u"%s is not set: there are no trust anchors",
                  names);
}

} // namespace

CTrustAnchors CTrustAnchors::FromSettings(std::initializer_list<TrustSetting> settings)
{
    CTrustAnchors anchors;
    const TrustSetting* chosen = nullptr;
    const char* value = nullptr;
    for (const TrustSetting& s : settings) {
        const char* v = std::getenv(s.name);
        if (v && *v) {
            chosen = &s;
            value = v;
            break;
        }
    }
    if (!chosen) {
        anchors.m_information = NotSetText(settings);
        return anchors;
    }
    // Recorded before loading, so the name is known even when its path proves unusable.
    anchors.m_setting = chosen->name;

    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store)
        throw std::bad_alloc();
    const std::string where(value);
    bool loaded = false;
    std::error_code ec;
    if (chosen->allowSystem && where == "system") {
        loaded = X509_STORE_set_default_paths_ex(store.get(), detail::LibraryContext(), nullptr) == 1;
    } else if (!std::filesystem::exists(where, ec)) {
        anchors.m_information =
            Format(u"%S names '%S', which does not exist: there are no trust anchors", chosen->name, where);
        return anchors;
    } else if (std::filesystem::is_directory(where, ec)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(where, ec))
            if (entry.is_regular_file(ec))
                files.push_back(entry.path());
        // Directory order is unspecified; sorting makes the load order repeatable.
        std::sort(files.begin(), files.end());
        // The load stands before the || so that each file is tried even after one has succeeded.
        for (const auto& file : files)
            loaded = X509_STORE_load_file(store.get(), file.c_str()) == 1 || loaded;
    } else {
        loaded = X509_STORE_load_file(store.get(), where.c_str()) == 1;
    }
    // Files that failed to load leave errors queued, which a later OpenSSL failure could report as
    // its own.
    ERR_clear_error();
    const bool system = chosen->allowSystem && where == "system";
    // OpenSSL looks up default directories on demand, so an empty object list means nothing for
    // "system".
    if (!loaded || (!system && sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) == 0)) {
        anchors.m_information = Format(u"%S names '%S', which holds no readable PEM certificate: there are no trust anchors",
                                       chosen->name, where);
        return anchors;
    }
    anchors.m_store = std::move(store);
    return anchors;
}

} // namespace QVCore::Security::Cryptography
