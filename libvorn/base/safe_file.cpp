// Opening files that another local user might have planted or replaced.
// Reading: the ownership rule ssh applies to its keys, checked on the file,
// on every directory above it and on every symbolic link on the way, before
// anything is opened; the descriptor is then checked to be the file that was
// examined. Writing: no link is followed, nothing but our own regular file
// is reused, and what we create only we can read.
#include "vorn/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(char *reason, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void say(char *reason, size_t size, const char *format, ...) {
    if (!reason || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, size, format, args);
    va_end(args);
}

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// What a file or directory may not be: owned by another user, or writable by
// group or others (a directory may be when it is sticky: /tmp).
bool owner_and_mode_safe(const std::string &path, const struct stat &st, bool directory, char *reason, size_t size) {
    const char *what = directory ? "directory " : "";
    if (!trusted_owner(st.st_uid)) {
        say(reason, size, "%s'%s' is owned by uid %u, not by root or uid %u", what, path.c_str(),
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return false;
    }
    bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (writable && !(directory && (st.st_mode & S_ISVTX))) {
        say(reason, size, "%s'%s' is writable by group or others (mode %04o)%s", what, path.c_str(),
            static_cast<unsigned>(st.st_mode & 07777), directory ? " and not sticky" : "");
        return false;
    }
    return true;
}

// Every symbolic link met while walking the path as written must belong to
// root or the user: anybody else's link would choose the file we read.
bool links_on_the_way_safe(const std::string &path, char *reason, size_t size) {
    std::string absolute = path;
    if (absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return true;  // the resolved path's checks still apply
        absolute = std::string(cwd) + "/" + absolute;
    }
    for (size_t end = absolute.find('/', 1);; end = absolute.find('/', end + 1)) {
        std::string prefix = absolute.substr(0, end);
        struct stat st;
        if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !trusted_owner(st.st_uid)) {
            say(reason, size, "symbolic link '%s' is owned by uid %u, not by root or uid %u", prefix.c_str(),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
            return false;
        }
        if (end == std::string::npos) return true;
    }
}

bool directories_safe(const std::string &resolved, char *reason, size_t size) {
    std::string dir = resolved;
    while (true) {
        size_t slash = dir.rfind('/');
        dir = slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) {
            say(reason, size, "directory '%s' cannot be examined: %s", dir.c_str(), std::strerror(errno));
            return false;
        }
        if (!owner_and_mode_safe(dir, st, true, reason, size)) return false;
        if (dir == "/") return true;
    }
}

}  // namespace

int vorn_safe_file_open_read(const char *path, size_t max_size, int *fd, char *resolved, size_t resolved_size,
                             char *reason, size_t reason_size) {
    if (fd) *fd = -1;
    if (!path || !path[0]) {
        say(reason, reason_size, "no path given");
        return VORN_SAFE_FILE_MISSING;
    }
    char real[PATH_MAX];
    if (!realpath(path, real)) {
        int err = errno;
        say(reason, reason_size, "'%s' cannot be resolved: %s", path, std::strerror(err));
        return err == ENOENT || err == ENOTDIR ? VORN_SAFE_FILE_MISSING : VORN_SAFE_FILE_FAILED;
    }
    struct stat st;
    if (stat(real, &st) != 0) {
        say(reason, reason_size, "'%s' cannot be examined: %s", real, std::strerror(errno));
        return VORN_SAFE_FILE_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        say(reason, reason_size, "'%s' is %s, not a regular file", real, kind_of(st.st_mode));
        return VORN_SAFE_FILE_REFUSED;
    }
    if (!owner_and_mode_safe(real, st, false, reason, reason_size) ||
        !links_on_the_way_safe(path, reason, reason_size) || !directories_safe(real, reason, reason_size)) {
        return VORN_SAFE_FILE_REFUSED;
    }
    if (static_cast<unsigned long long>(st.st_size) > max_size) {
        say(reason, reason_size, "'%s' holds %lld bytes, more than the %zu allowed", real,
            static_cast<long long>(st.st_size), max_size);
        return VORN_SAFE_FILE_TOO_LARGE;
    }

    // Non-blocking: if the file was swapped for a FIFO after the checks, the
    // open must not wait for a writer. The identity check below refuses it.
    int opened = open(real, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        say(reason, reason_size, "'%s' cannot be opened: %s", real, std::strerror(errno));
        return VORN_SAFE_FILE_FAILED;
    }
    struct stat now;
    if (fstat(opened, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
        close(opened);
        say(reason, reason_size, "'%s' changed while it was being opened", real);
        return VORN_SAFE_FILE_REFUSED;
    }
    if (static_cast<unsigned long long>(now.st_size) > max_size) {
        close(opened);
        say(reason, reason_size, "'%s' holds %lld bytes, more than the %zu allowed", real,
            static_cast<long long>(now.st_size), max_size);
        return VORN_SAFE_FILE_TOO_LARGE;
    }
    if (resolved && resolved_size) std::snprintf(resolved, resolved_size, "%s", real);
    if (fd) {
        *fd = opened;
    } else {
        close(opened);
    }
    return VORN_SAFE_FILE_OK;
}

int vorn_safe_file_open_append(const char *path, char *reason, size_t reason_size) {
    if (!path || !path[0]) {
        say(reason, reason_size, "no path given");
        return -1;
    }
    // Something that is not a regular file is refused before it is opened:
    // opening a device may already act on it.
    struct stat before;
    if (lstat(path, &before) == 0 && !S_ISREG(before.st_mode)) {
        say(reason, reason_size, "'%s' is %s, not a regular file", path, kind_of(before.st_mode));
        errno = S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        say(reason, reason_size, "'%s' cannot be opened: %s", path,
            err == ELOOP ? "it is a symbolic link" : std::strerror(err));
        return -1;
    }
    struct stat st;
    int refused = 0;  // the errno a refusal leaves for callers that report one
    if (fstat(fd, &st) != 0) {
        refused = errno;
        say(reason, reason_size, "'%s' cannot be examined: %s", path, std::strerror(refused));
    } else if (!S_ISREG(st.st_mode)) {
        refused = EINVAL;
        say(reason, reason_size, "'%s' is %s, not a regular file", path, kind_of(st.st_mode));
    } else if (st.st_uid != geteuid()) {
        refused = EPERM;
        say(reason, reason_size, "'%s' is owned by uid %u, not by this process's user (uid %u)", path,
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else if (st.st_nlink != 1) {
        refused = EMLINK;
        say(reason, reason_size, "'%s' has %lu hard links", path, static_cast<unsigned long>(st.st_nlink));
    }
    if (refused) {
        close(fd);
        errno = refused;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}
