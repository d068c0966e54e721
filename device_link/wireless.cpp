#include "device_link/wireless.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "platform/special_folders.h"

namespace lumo::wireless {
namespace {

// A file that is not ours (or was grown by someone else) costs no more than this to read.
constexpr size_t kMaxListBytes = 64 * 1024;
constexpr size_t kMaxHeadsets = 256;

std::optional<unsigned> Number(std::string_view text, unsigned highest) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > highest)
        return std::nullopt;
    return value;
}

bool IsDottedAddress(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // "010" would be read as octal by some tools: only plain numbers.
        if (part.size() > 1 && part.front() == '0') return false;
        if (!Number(part, 255)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// A dotted address a headset can have on its network: not "this host" (0/8, which a connect
// takes for the PC itself), nor multicast, reserved or broadcast (224 and above).
bool IsHostAddress(std::string_view text) {
    if (!IsDottedAddress(text)) return false;
    const unsigned first = *Number(text.substr(0, text.find('.')), 255);
    return first != 0 && first < 224;
}

std::string_view Trim(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> ParseWifiAddress(std::string_view ipOutput) {
    size_t line = 0;
    while (line < ipOutput.size()) {
        const size_t end = std::min(ipOutput.find('\n', line), ipOutput.size());
        const std::string_view text = Trim(ipOutput.substr(line, end - line));
        line = end + 1;
        if (!StartsWith(text, "inet ")) continue;
        std::string_view rest = Trim(text.substr(5));
        rest = rest.substr(0, rest.find_first_of(" \t"));
        const std::string_view address = rest.substr(0, rest.find('/'));
        if (!IsHostAddress(address)) return std::nullopt;
        return std::string(address);
    }
    return std::nullopt;
}

std::string Serial(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
    const size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (!IsDottedAddress(host)) return std::nullopt;
    Endpoint endpoint;
    endpoint.host = std::string(host);
    if (colon != std::string_view::npos) {
        const std::optional<unsigned> port = Number(text.substr(colon + 1), 65535);
        if (!port || *port == 0) return std::nullopt;
        endpoint.port = static_cast<uint16_t>(*port);
    }
    return endpoint;
}

bool IsAddressSerial(std::string_view serial) {
    return serial.find(':') != std::string_view::npos && ParseEndpoint(serial).has_value();
}

bool ConnectSucceeded(std::string_view output, const std::string& serial) {
    size_t line = 0;
    while (line < output.size()) {
        const size_t end = std::min(output.find('\n', line), output.size());
        const std::string_view text = Trim(output.substr(line, end - line));
        line = end + 1;
        // adb's first command since the PC started starts its server and says so first, as
        // it does when it ends a server of another version.
        if (StartsWith(text, "* ") || StartsWith(text, "adb server ")) continue;
        return text == "connected to " + serial || text == "already connected to " + serial;
    }
    return false;
}

bool PairSucceeded(std::string_view output) {
    return output.find("Successfully paired to ") != std::string_view::npos;
}

bool PairUnsupported(std::string_view output) {
    return output.find("unknown command pair") != std::string_view::npos;
}

std::string RememberedHeadsetsPath() {
    const std::string config = platform::GetSpecialFolder(platform::SpecialFolder::AppData);
    return config.empty() ? std::string() : config + "/lumo/wireless-headsets";
}

std::vector<RememberedHeadset> LoadRememberedHeadsets(const std::string& path) {
    std::vector<RememberedHeadset> list;
    // Without waiting: a pipe or a device in the file's place is no list, and opening a pipe
    // would wait for a writer for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return list;
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // The newest entries are the last ones: a file grown too long is read from its end.
        const off_t size = info.st_size;
        const off_t start =
            size > static_cast<off_t>(kMaxListBytes) ? size - static_cast<off_t>(kMaxListBytes) : 0;
        text.resize(static_cast<size_t>(size - start));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t got = ::pread(fd, text.data() + done, text.size() - done,
                                        start + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
        // Cut in the middle of a line, its rest is not an entry.
        if (start > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
    }
    ::close(fd);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find('\t');
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) continue;
        RememberedHeadset headset;
        headset.serial = line.substr(0, first);
        headset.host = line.substr(first + 1, second - first - 1);
        const std::optional<unsigned> port = Number(line.substr(second + 1), 65535);
        if (headset.serial.empty() || !IsDottedAddress(headset.host) || !port || *port == 0)
            continue;
        headset.port = static_cast<uint16_t>(*port);
        list = WithRemembered(std::move(list), headset);
        if (list.size() > kMaxHeadsets) list.erase(list.begin());
    }
    return list;
}

bool SaveRememberedHeadsets(const std::string& path, const std::vector<RememberedHeadset>& list) {
    if (path.empty()) return false;
    std::error_code error;
    const std::filesystem::path target(path);
    std::filesystem::create_directories(target.parent_path(), error);
    std::string text;
    // No more than a load keeps: the newest.
    for (size_t i = list.size() > kMaxHeadsets ? list.size() - kMaxHeadsets : 0; i < list.size();
         ++i) {
        const RememberedHeadset& headset = list[i];
        // A serial is adb's word for the headset; one with a tab or a line end would not
        // read back as one entry.
        if (headset.serial.find_first_of("\t\r\n") != std::string::npos) continue;
        text += headset.serial + "\t" + headset.host + "\t" + std::to_string(headset.port) + "\n";
    }
    const std::string temporary = path + ".new";
    // Made afresh, never through whatever is found there (a link to another file, a file left
    // with other permissions).
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    const bool complete = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<RememberedHeadset> WithRemembered(std::vector<RememberedHeadset> list,
                                              const RememberedHeadset& headset) {
    list = WithoutRemembered(std::move(list), headset.host);
    list.push_back(headset);
    return list;
}

std::vector<RememberedHeadset> WithoutRemembered(std::vector<RememberedHeadset> list,
                                                 const std::string& host) {
    std::erase_if(list, [&](const RememberedHeadset& h) { return h.host == host; });
    return list;
}

}  // namespace lumo::wireless
