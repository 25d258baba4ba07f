// Trust anchors that a setting names: a PEM bundle file, a folder of PEM files, or (where the
// setting allows it) "system" for OpenSSL's default store. The first setting that is set wins;
// none set, there are no anchors and the information says so.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

struct x509_store_st;

namespace QVCore::Security::Cryptography {

struct TrustSetting {
    const char* name;
    // "system" means OpenSSL's default store; otherwise it is a path like any other.
    bool allowSystem;
};

class CTrustAnchors {
public:
    // Reads the environment now; later changes of it are not seen.
    static CTrustAnchors FromSettings(std::initializer_list<TrustSetting> settings);

    bool IsEmpty() const noexcept { return !m_store; }
    // The setting the anchors came from; empty when none was set.
    const std::string& GetSettingName() const noexcept { return m_setting; }
    // Why there are no anchors ("QV_X is not set: there are no trust anchors"); empty otherwise.
    const std::u16string& GetInformation() const noexcept { return m_information; }

    // For the core's verifiers: the store, borrowed; null when there are no anchors.
    x509_store_st* GetNativeStore() const noexcept { return m_store.get(); }

private:
    std::shared_ptr<x509_store_st> m_store;
    std::string m_setting;
    std::u16string m_information;
};

} // namespace QVCore::Security::Cryptography
