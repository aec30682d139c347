/*
 * Moves the process into network and mount namespaces of its own, in which the loopback interface
 * is up and /etc/hosts and /etc/resolv.conf are files from a temporary folder. The
 * anonymous-namespace state (inside, folder) is shared by enter(), entered(), setHosts() and the
 * exit cleanup. setHosts() only works after a successful enter().
 */
#include "support/privatenetwork.h"

#include <QByteArray>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace korvane::test {

namespace {

// Set only when every step of enter() succeeded; folder is the temporary directory whose files are
// bind-mounted and later removed.
bool inside = false;
std::string folder;

std::string hostsPath()
{
    return folder + "/hosts";
}

// Returns false on a short write or when close() reports an error, so a partly written hosts file
// counts as a failure.
bool writeFile(const std::string& Path, const QByteArray& Content)
{
    // In place: the file mounted over the system's one stays the same file.
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, Content.constData(), size_t(Content.size())) == Content.size();
    return ::close(fd) == 0 && written;
}

// Reads the flags of "lo", adds IFF_UP and writes them back. A new network namespace starts with
// its loopback interface down.
bool loopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

void removeFiles()
{
    ::unlink(hostsPath().c_str());
    ::unlink((folder + "/resolv.conf").c_str());
    ::rmdir(folder.c_str());
}

} // namespace

bool TPrivateNetwork::enter()
{
    // A repeated call keeps the existing folder and mounts.
    if (inside)
        return true;
    const char* temporary = ::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so the string's writable buffer is passed.
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/korvane-network-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return false;
    folder = pattern;
    const std::string resolver = folder + "/resolv.conf";
    if (!writeFile(hostsPath(), "127.0.0.1 localhost\n::1 localhost\n")
        || !writeFile(resolver, "nameserver 127.0.0.53\noptions timeout:5 attempts:1\n")) {
        removeFiles();
        return false;
    }
    // Nothing done inside reaches the system's network or its files.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        removeFiles();
        return false;
    }
    // Making "/" recursively private before the bind mounts keeps them from propagating to the
    // mount namespace the process left.
    inside = loopbackUp() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount(hostsPath().c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0
        && ::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    ::atexit(removeFiles);
    return inside;
}

bool TPrivateNetwork::entered()
{
    return inside;
}

bool TPrivateNetwork::setHosts(const QByteArray& Lines)
{
    // False before enter() succeeded, so no file under the temporary folder is written for a
    // process that still uses the system's files.
    return inside && writeFile(hostsPath(), Lines);
}

} // namespace korvane::test
