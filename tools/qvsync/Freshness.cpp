/*
 * Keeps a small text file that remembers, per manifest address, the last accepted timestamp and
 * core file versions, and judges new manifests against such an entry. A lookup goes from Find
 * through Load to Parse. A change goes through Record, which takes the lock, loads the present
 * state, replaces one entry and hands the text from Serialize to WriteWhole. Parse must accept
 * whatever Serialize writes, so the two have to change together. Lookups take no lock, because the
 * file is replaced by a rename or removed, not edited in place. CheckFreshness touches no file and
 * works on the values passed in.
 */
#include "qvsync/Freshness.h"

#include "qvsync/Fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace qvsync {

namespace {

// The state file, line by line:
//   qvsync freshness 1
//   manifest <address>          one block per address, in address order
//   timestamp <round-trip date>
//   file <key> <version>        one per core file, in key order
//   end
// Addresses and keys are percent-encoded: '%', blanks, control and non-ASCII bytes as %XX.
constexpr const char* kHeader = "qvsync freshness 1";
constexpr const char* kFileName = "freshness";
// Far more than any real state; a larger file is not ours.
constexpr off_t kMaxStateSize = 16 * 1024 * 1024;

using State = std::map<std::string, AcceptedManifest>;

// Times and versions are ASCII.
std::string Ascii(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::u16string Ascii16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Lines end at a newline and fields at a blank, so neither may appear raw in an address or key;
// '%' is escaped too, so that decoding is unambiguous. For example "data file %1" becomes
// "data%20file%20%251".
std::string Encode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // A plain char may be signed: byte 0xC3 would then be negative and index digits out of
        // range, where it now gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Takes upper-case digits only, the ones Encode writes; -1 makes Decode reject the text.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> Decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the '%' is at 1, and 1 + 2 is not below
        // the size 3, so the text is refused. "%25" gives 2 * 16 + 5 = 37, which is '%'.
        const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string SystemError(const std::string& what, const std::string& path, int err)
{
    return "cannot " + what + " the freshness state '" + path + "': " + std::strerror(err);
}

class Damaged : public FreshnessError {
public:
    Damaged(const std::string& path, size_t line, const std::string& why)
        : FreshnessError("the freshness state '" + path + "' is damaged (line " + std::to_string(line) + ": " + why +
                         "); '" + kFreshnessResetCommand +
                         "' resets it, after which the next manifest of every address is accepted as if it were the first")
    {
    }
};

// Cuts the text into lines, then walks them with current pointing at the address block being
// filled. The only successful way out is an "end" line that is also the last one, so a file
// truncated at a line boundary is noticed as well.
State Parse(const std::string& path, const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            throw Damaged(path, lines.size() + 1, "the last line is cut off");
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty() || lines[0] != kHeader)
        throw Damaged(path, 1, lines.empty() ? "the file is empty" : "not a freshness state of this qvsync");
    State state;
    AcceptedManifest* current = nullptr;
    for (size_t n = 1; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        // n counts from 0 and messages from 1, hence n + 1; a problem on the following line is
        // reported as n + 2.
        auto damaged = [&](const std::string& why) { return Damaged(path, n + 1, why); };
        if (word == "end" && rest.empty()) {
            if (n + 1 != lines.size())
                throw Damaged(path, n + 2, "lines after the end");
            return state;
        }
        if (word == "manifest") {
            const auto address = Decode(rest);
            if (!address || address->empty())
                throw damaged("a manifest address that does not decode");
            // The timestamp is read together with its manifest line, so no entry gets into the
            // state without one. The substr(10) below skips "timestamp ", which is 10 characters.
            if (n + 1 >= lines.size() || lines[n + 1].rfind("timestamp ", 0) != 0)
                throw damaged("a manifest without its timestamp");
            AcceptedManifest accepted;
            try {
                accepted.timestamp = QVCore::CDateTime::ParseExact(Ascii16(lines[n + 1].substr(10)), u"O");
            } catch (const std::exception&) {
                throw Damaged(path, n + 2, "a timestamp that is no round-trip date");
            }
            // emplace leaves an existing entry alone and reports it, so a repeated address is an
            // error instead of one block silently winning.
            const auto [slot, inserted] = state.emplace(*address, std::move(accepted));
            if (!inserted)
                throw damaged("a manifest address given twice");
            // Later insertions do not move the nodes of a std::map, so this pointer stays valid
            // while state grows.
            current = &slot->second;
            ++n;
            continue;
        }
        // A file line before any manifest has no block to go into and falls through to the unknown
        // line error.
        if (word == "file" && current) {
            const size_t split = rest.find(' ');
            const auto key = Decode(rest.substr(0, split));
            const auto version =
                split == std::string::npos ? std::nullopt : QVCore::CVersion::TryParse(Ascii16(rest.substr(split + 1)));
            if (!key || key->empty() || !version)
                throw damaged("a file line that is not '<key> <version>'");
            if (!current->versions.emplace(*key, *version).second)
                throw damaged("a core file given twice");
            continue;
        }
        throw damaged("an unknown line");
    }
    throw Damaged(path, lines.size() + 1, "the end line is missing");
}

std::string Serialize(const State& state)
{
    std::string text = std::string(kHeader) + "\n";
    for (const auto& [address, accepted] : state) {
        text += "manifest " + Encode(address) + "\n";
        text += "timestamp " + Ascii(accepted.timestamp.ToString()) + "\n";
        for (const auto& [key, version] : accepted.versions)
            text += "file " + Encode(key) + " " + Ascii(version.ToString()) + "\n";
    }
    return text + "end\n";
}

// Nothing when there is no state yet.
std::optional<State> Load(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        // Only a missing file counts as no state; other failures throw, so that an unreadable
        // history is not taken for a first run.
        if (errno == ENOENT)
            return std::nullopt;
        throw FreshnessError(SystemError("read", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        throw FreshnessError(SystemError("read", path, errno));
    if (!S_ISREG(st.st_mode))
        throw Damaged(path, 1, "not a regular file");
    // Checked before the buffer is allocated, so a huge file does not cost that much memory.
    // Exactly 16777216 bytes still pass.
    if (st.st_size > kMaxStateSize)
        throw Damaged(path, 1, "larger than " + std::to_string(kMaxStateSize) + " bytes");
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FreshnessError(SystemError("read", path, errno));
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    return Parse(path, text);
}

void MakeFolder(const std::string& folder)
{
    // Parents as the user's umask makes them; the state's own folder for the user alone.
    std::string path;
    // Each round takes the path up to the next '/', so "/a/b" makes "/a" and then "/a/b".
    // Searching from at + 1 skips the leading '/'.
    size_t at = 0;
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        path = folder.substr(0, at);
        if (path.empty())
            continue;
        // A folder that already exists is accepted with the mode it has. Only the last round,
        // where at is npos, uses 0700.
        if (::mkdir(path.c_str(), at == std::string::npos ? 0700 : 0777) != 0 && errno != EEXIST)
            throw FreshnessError(SystemError("create the folder of", path, errno));
    }
}

// The leading dot keeps "freshness" and "freshness.lock" from matching when RemoveLeftovers
// deletes by this prefix.
constexpr const char* kTemporaryPrefix = ".freshness.";

// Writers make temp files only under the lock, so one found while holding it was left by a run
// that died.
void RemoveLeftovers(const std::string& folder)
{
    // Best effort: failing to open the folder or to unlink an entry does not stop the record.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, kTemporaryPrefix, std::strlen(kTemporaryPrefix)) == 0)
            ::unlink((folder + "/" + entry->d_name).c_str());
    }
    ::closedir(dir);
}

// Temp file beside the target, its bytes flushed, renamed over it, the folder flushed: after a
// crash the file is the old state or the new one, never a part of either.
void WriteWhole(const std::string& folder, const std::string& path, const std::string& text)
{
    // mkostemp puts the chosen name over the X's in place, so temporary names the real file
    // afterwards. It shares the target's folder because rename cannot cross file systems.
    std::string temporary = folder + "/" + kTemporaryPrefix + "XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        throw FreshnessError(SystemError("write", path, errno));
    // Saves errno before unlink can change it. It always throws, so the code after a call to it
    // does not run.
    auto fail = [&](const char* what) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throw FreshnessError(SystemError(what, path, err));
    };
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("write");
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd.Get(), 0600) != 0)
        fail("write");
    // The bytes must reach the disk before the rename, or a crash could leave the final name on a
    // file without its content.
    if (::fsync(fd.Get()) != 0)
        fail("flush");
    if (fd.Close() != 0)
        fail("write");
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("replace");
    // The temporary name is gone and the new state in place by now, so an error here has nothing
    // to unlink and does not go through fail.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || ::fsync(dir.Get()) != 0)
        throw FreshnessError(SystemError("flush the folder of", path, errno));
}

// Held for a read-modify-write of the state; released when destroyed.
class Lock {
public:
    // Locks a separate file, not the state: WriteWhole renames a new file over the state, so a
    // lock on the old one would not hold back a run that opens the new one.
    explicit Lock(const std::string& folder) : m_fd(::open((folder + "/freshness.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd.Get() < 0)
            throw FreshnessError(SystemError("lock", folder + "/freshness.lock", errno));
        while (::flock(m_fd.Get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                throw FreshnessError(SystemError("lock", folder + "/freshness.lock", errno));
        }
    }

private:
    // Closing this descriptor gives up the flock, which also happens when the process is killed.
    Fd m_fd;
};

std::string Time(const QVCore::CDateTime& t) { return Ascii(t.ToString()); }

} // namespace

// An empty or relative XDG_STATE_HOME is passed over in favour of HOME, which must itself be
// absolute or this throws.
std::string FreshnessState::DefaultFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/qvsync";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        throw FreshnessError("neither XDG_STATE_HOME nor HOME names a folder for the freshness state");
    return std::string(home) + "/.local/state/qvsync";
}

// m_file is built from m_folder because the parameter has been moved from by then; this relies on
// m_folder being declared first.
FreshnessState::FreshnessState(std::string folder) : m_folder(std::move(folder)), m_file(m_folder + "/" + kFileName) {}

std::optional<AcceptedManifest> FreshnessState::Find(const std::string& address) const
{
    const auto state = Load(m_file);
    if (!state)
        return std::nullopt;
    const auto found = state->find(address);
    if (found == state->end())
        return std::nullopt;
    return found->second;
}

bool FreshnessState::Record(const std::string& address, const AcceptedManifest& accepted)
{
    // The folder has to exist before Lock can create its file in it.
    MakeFolder(m_folder);
    Lock lock(m_folder);
    // Read after the lock is taken, so that entries other runs have just written are kept. A
    // damaged file throws here, before anything is written.
    State state = Load(m_file).value_or(State{});
    if (const auto found = state.find(address); found != state.end() && accepted.timestamp < found->second.timestamp)
        return false;
    // Replaces the whole entry: core files missing from accepted are dropped, not merged.
    state[address] = accepted;
    RemoveLeftovers(m_folder);
    WriteWhole(m_folder, m_file, Serialize(state));
    return true;
}

void FreshnessState::Reset()
{
    struct stat st {};
    if (::stat(m_folder.c_str(), &st) != 0 && errno == ENOENT)
        return;
    // The state is removed without being parsed, which is why a reset works on a damaged one. The
    // lock file stays, since other runs may be waiting on it.
    Lock lock(m_folder);
    if (::unlink(m_file.c_str()) != 0 && errno != ENOENT)
        throw FreshnessError(SystemError("remove", m_file, errno));
}

std::optional<std::string> CheckFreshness(const std::string& address, const std::optional<AcceptedManifest>& seen,
                                          const QVCore::CDateTime& timestamp,
                                          const std::optional<QVCore::CDateTime>& expires, const QVCore::CDateTime& now)
{
    // Tested first, so a manifest that is both older and expired is reported as a rollback.
    // Without seen, only the expiry counts.
    if (seen && timestamp < seen->timestamp)
        return "the manifest of " + address + " has the timestamp " + Time(timestamp) + ", older than " +
               Time(seen->timestamp) + " of the manifest accepted from it before: refused as a rollback";
    // The moment of expiry is already too late: expires equal to now is refused.
    if (expires && *expires <= now)
        return "the manifest of " + address + " expired at " + Time(*expires) + "; it is now " + Time(now) +
               ": refused as frozen";
    return std::nullopt;
}

} // namespace qvsync
