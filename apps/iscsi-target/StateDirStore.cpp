/*
 * Keeps the saved state of a unit in one file, whose path PathOf derives from the directory and
 * the unit's name alone, so Load finds in a later run what Save wrote in an earlier one. The
 * object holds just the directory path, which is const, so concurrent calls share no changing
 * memory. CheckStates has to finish before the first Save, because it deletes files with the
 * temporary suffix, and a save in progress owns such a file.
 */
#include "StateDirStore.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace iscsihost {

namespace {

constexpr char kSuffix[] = ".state";
constexpr char kTemporary[] = ".tmp";

// Reads errno at the time of the call, so build the message before any cleanup call that could
// overwrite it.
std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
    // write may take fewer bytes than it was given, so the loop goes on from done. A result of 0
    // counts as a failure, or the loop could spin forever.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw CStateError(Errno("cannot write", path));
        }
        done += static_cast<std::size_t>(n);
    }
}

void SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        throw CStateError(Errno("cannot open", path));
    }
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) {
        throw CStateError(Errno("cannot sync", path));
    }
}

}  // namespace

CStateDirStore::CStateDirStore(const std::string& directory) : m_Directory(directory) {
    // mkdir reports EEXIST for a plain file of that name too, hence the stat below.
    if (::mkdir(m_Directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw CStateError(Errno("cannot create the state directory", m_Directory));
    }
    struct stat info {};
    if (::stat(m_Directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw CStateError("the state directory " + m_Directory + " is not a directory");
    }
}

void CStateDirStore::CheckStates() const {
    DIR* dir = ::opendir(m_Directory.c_str());
    if (dir == nullptr) {
        throw CStateError(Errno("cannot read the state directory", m_Directory));
    }
    // The names are collected first, so that unlinking does not change the directory while readdir
    // walks it, and dir is closed before anything can throw.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = m_Directory + "/" + name;
        if (EndsWith(name, std::string(kSuffix) + kTemporary)) {
            ::unlink(path.c_str());  // a save that never reached its rename
            continue;
        }
        if (!EndsWith(name, kSuffix)) {
            continue;
        }
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        if (!file) {
            throw CStateError("state file " + path + " cannot be read");
        }
        try {
            iscsilib::target::CheckReservationState(text.str());
        } catch (const std::exception& e) {
            throw CStateError("state file " + path + " is damaged: " + e.what());
        }
    }
}

std::string CStateDirStore::PathOf(const std::string& unit) const {
    std::string name;
    for (const char c : unit) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-';
        name += plain ? c : '_';
    }
    // FNV-1a over the original bytes. "a/b" and "a:b" both become "a_b" above, but their hashes
    // differ. A changed hash or mapping would leave states already saved unfound.
    std::uint32_t hash = 2166136261u;
    for (const char c : unit) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "-%08x", hash);
    // At most 200 + 9 + 6 = 215 characters, or 219 with ".tmp", which stays below the usual file
    // name limit of 255.
    return m_Directory + "/" + name.substr(0, 200) + suffix + kSuffix;
}

std::optional<std::string> CStateDirStore::Load(const std::string& unit) {
    const std::string path = PathOf(unit);
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        // No file means no state was saved; another error must not pass for that.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw CStateError(Errno("cannot open", path));
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void CStateDirStore::Save(const std::string& unit, const std::string& state) {
    const std::string path = PathOf(unit);
    const std::string temporary = path + kTemporary;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw CStateError(Errno("cannot create", temporary));
    }
    try {
        WriteAll(fd, state, temporary);
        // Synced before the rename, or a crash could leave the new name on a file whose data never
        // reached the disk.
        if (::fsync(fd) != 0) {
            throw CStateError(Errno("cannot sync", temporary));
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = Errno("cannot rename", temporary);
        ::unlink(temporary.c_str());
        throw CStateError(why);
    }
    SyncPath(m_Directory, O_RDONLY | O_DIRECTORY);  // the rename itself is durable
}

}  // namespace iscsihost
