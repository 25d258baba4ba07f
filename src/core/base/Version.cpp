/*
 * Parses, validates, compares and prints version numbers of two to four parts. The throwing
 * constructor and TryParse share one parser and differ only in how they report bad text. A build
 * or revision that was not given is held as -1, and both comparison and printing depend on that
 * value.
 */
#include <qvmanifestsync/core/Version.h>

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

namespace QVCore {
namespace {

std::optional<CVersion> Parse(std::u16string_view text)
{
    // Major and minor are always overwritten, since fewer than two parts are refused below; the -1
    // values stay for parts the text leaves out.
    int32_t parts[4] = {0, 0, -1, -1};
    size_t count = 0;
    size_t i = 0;
    while (true) {
        // Tested before the next part is read, so a fifth part and a dot after the fourth are both
        // refused.
        if (count == 4)
            return std::nullopt;
        // Each part must start with a digit, which rules out empty text, "1..2", "1.", signs and
        // blanks.
        if (i >= text.size() || text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
        // 64 bits leave room for one more digit before the limit is tested: 2147483647 passes and
        // 2147483648 is refused without overflow.
        int64_t value = 0;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            value = value * 10 + (text[i] - u'0');
            if (value > INT32_MAX)
                return std::nullopt;
            ++i;
        }
        parts[count++] = static_cast<int32_t>(value);
        if (i == text.size())
            break;
        if (text[i] != u'.')
            return std::nullopt;
        ++i;
    }
    if (count < 2)
        return std::nullopt;
    return CVersion(parts[0], parts[1], parts[2], parts[3]);
}

} // namespace

CVersion::CVersion(std::u16string_view text)
{
    const auto parsed = Parse(text);
    if (!parsed)
        throw CFormatException(Format(u"Version string '%s' is not in a correct format.", std::u16string(text)),
                               QV_THROW_SITE);
    *this = *parsed;
}

std::optional<CVersion> CVersion::TryParse(std::u16string_view text) noexcept
{
    return Parse(text);
}

void CVersion::ValidateInternal(int32_t major, int32_t minor, int32_t build, int32_t revision)
{
    const struct {
        const char16_t* name;
        int32_t value;
    } fields[] = {{u"major", major}, {u"minor", minor}, {u"build", build}, {u"revision", revision}};
    for (const auto& f : fields) {
        // Throws for the first negative field in order from major to revision, and names it.
        if (f.value < 0)
            throw CArgumentOutOfRangeException(f.name, Format(u"%d", f.value),
                                               u"Version's parameters must be greater than or equal to zero.",
                                               QV_THROW_SITE);
    }
}

// The first differing part decides. An absent part is -1 and so sorts below zero: 1.2 comes before
// 1.2.0.
int CVersion::CompareToInternal(const CVersion& o) const noexcept
{
    const int32_t a[4] = {m_major, m_minor, m_build, m_revision};
    const int32_t b[4] = {o.m_major, o.m_minor, o.m_build, o.m_revision};
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

std::u16string CVersion::ToString(int fieldCount) const
{
    // A negative count asks for just the parts that are present: with build at -1 that is two,
    // giving "1.2".
    if (fieldCount < 0)
        fieldCount = m_build < 0 ? 2 : (m_revision < 0 ? 3 : 4);
    if (fieldCount == 0)
        return {};
    if (fieldCount > 4)
        throw CArgumentException(u"fieldCount", u"The field count must be at most 4.", QV_THROW_SITE);
    const int32_t parts[4] = {m_major, m_minor, m_build, m_revision};
    std::u16string text = Format(u"%d", parts[0]);
    for (int i = 1; i < fieldCount; ++i)
        text += Format(u".%d", parts[i]);
    return text;
}

} // namespace QVCore
