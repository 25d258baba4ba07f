/*
 * Gets the file version of a PE file on disk by mapping the file and handing the view to CPEImage.
 * A file that cannot be opened or mapped yields an empty view, which Parse refuses, so GetVersion
 * has one failure path for all such cases. The path of the running program comes from
 * CEnvironment.
 */
#include "core/pe/PEModule.h"

#include "core/base/Environment.h"
#include "core/base/String.h"
#include "core/pe/PEImage.h"

#include <qvmanifestsync/core/Exception.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVWin32 {

namespace {

// A read-only view of a whole file; the image is read in place, so its size costs no memory.
class CMappedFile {
public:
    explicit CMappedFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st {};
        // Folders and devices can be opened too, hence the test for a regular file; mmap refuses a
        // length of zero.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                // The mapping outlives the descriptor, so closing fd below does not disturb it.
                m_data = static_cast<const uint8_t*>(p);
                m_size = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~CMappedFile()
    {
        if (m_data)
            ::munmap(const_cast<uint8_t*>(m_data), m_size);
    }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    std::span<const uint8_t> Bytes() const noexcept { return {m_data, m_size}; }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace

bool CPEModule::GetVersion(const std::u16string& path, QVCore::CVersion& version)
{
    // The image reads the mapping in place, so file must be declared before it and live until the
    // version is taken.
    const CMappedFile file(QVCore::ToUtf8(path));
    const auto image = QVCore::PE::CPEImage::Parse(file.Bytes());
    if (!image)
        return false;
    const auto fixed = image->FixedVersion();
    if (!fixed)
        return false;
    // Written only after both steps succeeded, so a failure leaves the caller's value as it was.
    version = QVCore::CVersion(fixed->major, fixed->minor, fixed->build, fixed->revision);
    return true;
}

std::u16string CPEModule::GetModuleFileNameW()
{
    return QVCore::CEnvironment::GetExecutablePath();
}

} // namespace QVWin32
