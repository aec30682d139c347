#pragma once

#include <QByteArray>

namespace korvane::test {

// A network and mount namespace of the process's own, for tests of what names and addresses do: the
// loopback interface is up (all of 127.0.0.0/8, and ::1), names resolve through a hosts file the test
// writes, and every other name goes to a name server at 127.0.0.53, which the test may serve or leave
// silent. Needs the right to make namespaces (root); enter() runs before any thread is started.
class TPrivateNetwork
{
public:
    // False when the namespaces cannot be made; the process then stays where it was.
    static bool enter();
    static bool entered();
    // The hosts file's new content, lines of "address name".
    static bool setHosts(const QByteArray& Lines);
};

} // namespace korvane::test
