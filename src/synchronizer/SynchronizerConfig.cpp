/*
 * Reads the synchronizer's settings from an XML configuration file into a
 * QVManifestSynchronizerConfig record. The element classes declare the names, defaults and
 * required flags of their attributes and expose them through GetProperties; the section gathers
 * the elements. ParseSynchronizerConfig checks the path, has the section filled from the file and
 * copies the values over, replacing an empty log path by the default.
 */
#include <qvmanifestsync/ManifestSynchronizer.h>

#include "core/config/Configuration.h"
#include "core/io/File.h"
#include "synchronizer/TraceSetup.h"

#include <qvmanifestsync/core/Exception.h>

namespace manifestSynchronization {
namespace {

using namespace QVCore::Configuration;
using QVCore::Diagnostics::SourceLevels;

class CLocalFilesElement : public CConfigurationElement {
public:
    CLocalFilesElement() : CConfigurationElement(u"localFiles") {}
    // Attributes are filled through these pointers to the object's own members, so a property left
    // out of the list would keep its default.
    std::vector<CConfigurationPropertyBase*> GetProperties() override { return {&m_path}; }
    const std::u16string& GetPath() const noexcept { return m_path.GetValue(); }

private:
    // The flag says that the attribute is required, but an empty value still parses; the
    // synchronizer's constructor refuses it later.
    CConfigurationProperty<std::u16string> m_path{u"path", true, u""};
};

class CTraceLogElement : public CConfigurationElement {
public:
    CTraceLogElement() : CConfigurationElement(u"traceLog") {}
    std::vector<CConfigurationPropertyBase*> GetProperties() override
    {
        return {&m_logFilePath, &m_verbosity, &m_maxFileCount, &m_maxSize};
    }
    const std::u16string& GetLogFilePath() const noexcept { return m_logFilePath.GetValue(); }
    SourceLevels GetVerbosity() const noexcept { return m_verbosity.GetValue(); }
    uint32_t GetMaxFileCount() const noexcept { return m_maxFileCount.GetValue(); }
    uint64_t GetMaxSize() const noexcept { return m_maxSize.GetValue(); }

private:
    // Empty stands for no path given; ParseSynchronizerConfig puts the default file in its place.
    CConfigurationProperty<std::u16string> m_logFilePath{u"logFilePath", false, u""};
    CConfigurationProperty<SourceLevels> m_verbosity{u"verbosity", false, SourceLevels::Information};
    CConfigurationProperty<uint32_t> m_maxFileCount{u"maxFileCount", false, 1};
    CConfigurationProperty<uint64_t> m_maxSize{u"maxSize", false, 0};
};

class CManifestSignatureElement : public CConfigurationElement {
public:
    CManifestSignatureElement() : CConfigurationElement(u"manifestSignature") {}
    std::vector<CConfigurationPropertyBase*> GetProperties() override { return {&m_required}; }
    // A security setting: a value that is neither word is refused, never read as "false".
    bool IsRequired() const
    {
        const std::u16string& text = m_required.GetValue();
        // The comparison is exact, so "True" and "1" raise as well.
        if (text == u"true" || text == u"false")
            return text == u"true";
        throw QVCore::CArgumentOutOfRangeException(u"required", text, u"Expected 'true' or 'false'.", QV_THROW_SITE);
    }

private:
    // Kept as text, not as a bool, so that IsRequired sees what was written. The default text
    // makes an absent attribute count as false.
    CConfigurationProperty<std::u16string> m_required{u"required", false, u"false"};
};

class CParametersSection : public CConfigurationSection {
public:
    CParametersSection() : CConfigurationSection(u"qvManifestSynchronizerConfig") {}
    std::vector<CConfigurationPropertyBase*> GetProperties() override
    {
        return {&m_localFiles, &m_traceLog, &m_manifestSignature};
    }
    std::u16string GetTypeName() const override { return u"CManifestSynchronizerConfigParametersSection"; }
    const CLocalFilesElement& GetLocalFiles() const noexcept { return m_localFiles.GetValue(); }
    const CTraceLogElement& GetTraceLog() const noexcept { return m_traceLog.GetValue(); }
    const CManifestSignatureElement& GetManifestSignature() const noexcept { return m_manifestSignature.GetValue(); }

private:
    CConfigurationProperty<CLocalFilesElement> m_localFiles{u"localFiles", true};
    // Optional: without the element, its attributes keep the defaults given in the element class.
    CConfigurationProperty<CTraceLogElement> m_traceLog{u"traceLog", false};
    CConfigurationProperty<CManifestSignatureElement> m_manifestSignature{u"manifestSignature", false};
};

} // namespace

QVManifestSynchronizerConfig CQVManifestSynchronizer::ParseSynchronizerConfig(
    const std::u16string& configurationTextOrFilePath)
{
    // An empty argument and a missing file are told apart by the parameter name in the exception.
    if (configurationTextOrFilePath.empty())
        throw QVCore::CArgumentException(u"configurationFilePath", u"", QV_THROW_SITE);
    // Only a file is read: configuration text in its place is a file that does not exist.
    if (!QVCore::IO::CFile::Exists(configurationTextOrFilePath))
        throw QVCore::CArgumentException(
            u"configurationTextOrFilePath",
            u"The specified manifest synchronizer configuration file does not exist on the filesystem.", QV_THROW_SITE);

    const CConfiguration configuration = CConfigurationManager::OpenExeConfiguration(configurationTextOrFilePath);
    CParametersSection section;
    // False when the file has no section at this path, for example when it stands directly under
    // configuration and not under qv. Missing required elements and attributes raise their own
    // exception instead.
    if (!configuration.GetSection(u"qv/qvManifestSynchronizerConfig", section))
        throw QVCore::CInvalidOperationException(u"QVManifestSynchronizer configuration is invalid.", QV_THROW_SITE);

    // Refers into section, which must stay alive while the values are copied.
    const CTraceLogElement& traceLog = section.GetTraceLog();
    QVManifestSynchronizerConfig config;
    config.LocalFilesPath = section.GetLocalFiles().GetPath();
    config.TraceLogFilePath = traceLog.GetLogFilePath().empty() ? DefaultTraceLogFilePath() : traceLog.GetLogFilePath();
    config.TraceVerbosity = traceLog.GetVerbosity();
    config.TraceLogMaxFileCount = traceLog.GetMaxFileCount();
    config.TraceLogMaxSize = traceLog.GetMaxSize();
    // May raise for a bad value, in which case no record is returned.
    config.RequireSignedManifest = section.GetManifestSignature().IsRequired();
    return config;
}

} // namespace manifestSynchronization
