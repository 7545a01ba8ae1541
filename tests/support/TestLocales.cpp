#include "tests/support/TestLocales.h"

#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iconv.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace {

// The temporary folder, removed at the end of the process.
class TLocaleFolder
{
public:
    TLocaleFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kolvane-locales-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
            ::setenv("LOCPATH", m_path.c_str(), 1);
            // The message catalogs follow LC_MESSAGES, not a language list of the caller's.
            ::unsetenv("LANGUAGE");
        }
    }
    TLocaleFolder(const TLocaleFolder&) = delete;
    TLocaleFolder& operator=(const TLocaleFolder&) = delete;
    ~TLocaleFolder()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TLocaleFolder& Folder()
{
    static TLocaleFolder folder;
    return folder;
}

} // namespace

const std::string& CompiledLocaleFolder()
{
    return Folder().Path();
}

bool CompileLocale(const std::string& name)
{
    if (name == "C" || name == "POSIX") {
        return true;
    }
    static std::mutex mutex;
    static std::set<std::string> built;
    const std::lock_guard lock(mutex);
    if (built.count(name) != 0) {
        return true;
    }
    const std::string& folder = CompiledLocaleFolder();
    const std::size_t dot = name.find('.');
    if (folder.empty() || dot == std::string::npos) {
        return false;
    }
    const std::string target = folder + "/" + name;
    const std::string source = name.substr(0, dot);
    const std::string charmap = name.substr(dot + 1);
    // -c: a character of the source that the character map lacks is a warning, not a failure.
    TChildOptions options;
    options.Arguments = {"localedef", "-c", "-i", source, "-f", charmap, target};
    options.Output = TChildStream::Inherit;
    options.Error = TChildStream::Inherit;
    try {
        TChildProcess(options).Wait(std::chrono::seconds(120));
    } catch (const std::runtime_error&) {
        return false;
    }
    if (!std::filesystem::exists(target + "/LC_CTYPE")) {
        return false;
    }
    built.insert(name);
    return true;
}

TLocaleScope::TLocaleScope(const std::string& name)
{
    m_active = CompileLocale(name) && std::setlocale(LC_ALL, name.c_str()) != nullptr;
}

TLocaleScope::~TLocaleScope()
{
    std::setlocale(LC_ALL, "C");
}

std::string Utf8In(const std::string& charset, const std::string& utf8)
{
    const iconv_t converter = ::iconv_open(charset.c_str(), "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return {};
    }
    std::string out;
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    while (inLeft > 0) {
        char buffer[64];
        char* put = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t rc = ::iconv(converter, &in, &inLeft, &put, &room);
        out.append(buffer, static_cast<std::size_t>(put - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // One character the set lacks: skip its bytes.
            out.push_back('?');
            std::size_t length = 1;
            while (length < inLeft && (static_cast<unsigned char>(in[length]) & 0xC0) == 0x80) {
                ++length;
            }
            in += length;
            inLeft -= length;
        }
    }
    ::iconv_close(converter);
    return out;
}
