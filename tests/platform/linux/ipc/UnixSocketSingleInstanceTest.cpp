// UnixSocketSingleInstance: the lock across processes, the socket's requests, and the checks on
// who may talk to it. Nothing here needs a desktop service; the tests that act as another user
// need root and are skipped otherwise.

#include "platform/linux/ipc/UnixSocketSingleInstance.h"

#include "IpcTestSupport.h"
#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "platform/linux/ipc/SingleInstanceError.h"
#include "platform/linux/ipc/ToggleProtocol.h"
#include "support/ChildProcess.h"

#include <csignal>
#include <cstring>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::InstanceProcess;
using sorvane::testing::RawConnection;
using sorvane::testing::runningAsRoot;
using sorvane::testing::sendRaw;
using sorvane::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace Protocol = ToggleProtocol;

/// What onToggle received, from whichever thread.
class ReceivedToggles {
public:
    // The returned function keeps a pointer to this object, so the object must outlive every
    // instance it is given to. In the fixture it does: `received` is a member, while the instances
    // are locals of the test bodies and are destroyed first.
    std::function<void(const std::string&)> callback() {
        return [this](const std::string& source) {
            const std::lock_guard lock(mutex_);
            sources_.push_back(source);
            // Pushed under the same lock as the source, so entry i of both vectors belongs to the
            // same call.
            threads_.push_back(std::this_thread::get_id());
        };
    }
    // Returns a copy made under the lock, so a test can compare it while the listener thread may
    // still be appending.
    std::vector<std::string> sources() const {
        const std::lock_guard lock(mutex_);
        return sources_;
    }
    std::vector<std::thread::id> threads() const {
        const std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> sources_;
    std::vector<std::thread::id> threads_;
};

// Uses lstat, so a symbolic link is reported as a link and fails the S_ISDIR, S_ISREG and S_ISSOCK
// checks of the callers. When the path is missing, the expectation fails without ending the test
// and the zeroed mode 0 is returned, which matches none of those types.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    TemporaryFolder base;
    // Built from `base`, as `socket` below is built from this one. Members are initialized in the
    // order of declaration, so these three must stay in this order.
    std::filesystem::path folder = base.path() / "Sorvane";
    std::filesystem::path socket = folder / "toggle.sock";
    LogCapture log;
    ReceivedToggles received;

    /// The log lines of the toggle channel.
    std::vector<std::string> channelLines() const {
        // Keeps only lines that start with one of the two prefixes. Tests can then count lines
        // exactly, whatever else is written to the log.
        std::vector<std::string> lines;
        for (const std::string& line : log.lines()) {
            if (line.starts_with("command-line toggle") || line.starts_with("single instance")) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Passes the fixture's folder explicitly, so the client looks there and not in a folder taken
    // from the environment. The time limit is the default of sendToggle; a test that needs a
    // longer one calls sendToggle itself.
    Protocol::SendResult send(std::string_view source) { return Protocol::sendToggle(source, folder); }
};

TEST_F(SingleInstanceTest, MakesAPrivateFolderLockAndSocketWhateverTheUmask) {
    // The two extremes: 0 takes no mode bits away, so a mode that is too open would show, while
    // 077 strips everything for group and others.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        // The second round has to create everything anew under its own umask; otherwise it would
        // look at the modes left by the first.
        std::filesystem::remove_all(folder);
        const mode_t old = ::umask(mask);
        UnixSocketSingleInstance instance(folder);
        // Kept in a variable because the umask belongs to the whole process: it has to be put back
        // before the ASSERT, which leaves the test when it fails.
        const bool acquired = instance.acquire(received.callback());
        ::umask(old);
        ASSERT_TRUE(acquired);
        EXPECT_EQ(instance.folder(), folder);
        EXPECT_TRUE(S_ISDIR(modeOf(folder)));
        // The mask 07777 drops the file type but keeps setuid, setgid and sticky next to the
        // permissions, so a stray special bit fails the comparison too.
        EXPECT_EQ(modeOf(folder) & 07777, 0700);
        EXPECT_TRUE(S_ISSOCK(modeOf(socket)));
        EXPECT_EQ(modeOf(socket) & 07777, 0600);
        EXPECT_TRUE(S_ISREG(modeOf(folder / "instance.lock")));
        // The lock file's mode may be narrowed by the umask, but both masks here give the same
        // result: 0600 & ~0 and 0600 & ~077 are both 0600.
        EXPECT_EQ(modeOf(folder / "instance.lock") & 07777, 0600 & ~mask);
    }
    EXPECT_THAT(channelLines(), IsEmpty()) << "a normal start logs nothing here";
}

TEST_F(SingleInstanceTest, TakesTheFolderFromTheEnvironmentWhenAcquiring) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string, since the pointer from getenv may no longer hold the old value once
    // setenv has replaced it.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", base.path().c_str(), 1);
    UnixSocketSingleInstance instance;
    EXPECT_EQ(instance.folder(), folder);
    // EXPECT and not ASSERT: a failure must not leave the test before the variable is restored
    // below, or later tests in this process would see the changed one.
    EXPECT_TRUE(instance.acquire(received.callback()));
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The variable has its old value again here, so this shows that the folder is no longer
    // derived from it after acquire.
    EXPECT_EQ(instance.folder(), folder) << "kept once acquired";
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered);
}

TEST_F(SingleInstanceTest, EveryAcceptedTagReachesOnToggleOnTheListenerThread) {
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    std::vector<std::string> sent;
    for (const std::string_view source : Protocol::acceptedSources()) {
        const Protocol::SendResult result = send(source);
        EXPECT_EQ(result.status, Protocol::SendResult::Status::delivered) << result.detail;
        // Compares the whole list after each send, so a toggle that is lost, doubled or out of
        // order shows up at the tag that caused it.
        sent.emplace_back(source);
        // The answer comes after onToggle has run: no waiting needed.
        EXPECT_EQ(received.sources(), sent);
    }
    for (const std::thread::id thread : received.threads()) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    const std::vector<std::string> lines = channelLines();
    // One log line for each accepted toggle and no other line on this channel.
    ASSERT_EQ(lines.size(), sent.size());
    // The client runs inside the test process, so the peer pid in the log is the test's own.
    EXPECT_THAT(lines[0],
                HasSubstr("command-line toggle source=carbon-hotkey peer-pid=" + std::to_string(::getpid())));
}

TEST_F(SingleInstanceTest, BadRequestsAreAnsweredLoggedAndIgnored) {
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    // Each reason has its own trigger: "malformed" for a line that is not a toggle with a tag,
    // "unknown-source" for a tag that is not accepted, "incomplete" for an end before the line
    // feed, "oversized" for too many bytes. Reading stops early for the last: the 200-byte and the
    // 68-byte request are both logged as bytes=65.
    const struct {
        const char* name;
        // A std::string, because the binary case begins with a NUL byte. It passes its length of 4
        // explicitly; as a plain C string it would be empty.
        std::string bytes;
        const char* reason;
        const char* logged; ///< what the log line shows of the bytes
    } cases[] = {
        {"not a toggle", "hello\n", "malformed", "text=\"hello\\x0a\""},
        {"no tag", "toggle\n", "malformed", "text=\"toggle\\x0a\""},
        {"empty line", "\n", "malformed", "bytes=1"},
        {"a tag that is made inside the application", "toggle conversation-mode-auto\n", "unknown-source",
         "text=\"toggle conversation-mode-auto\\x0a\""},
        {"wrong letter case", "toggle MENU\n", "unknown-source", "text=\"toggle MENU\\x0a\""},
        {"CRLF", "toggle menu\r\n", "unknown-source", "text=\"toggle menu\\x0d\\x0a\""},
        {"terminal escapes and a forged log line", "toggle \x1b[2J\nfake log line\n", "unknown-source",
         "text=\"toggle \\x1b[2J\\x0afake log line\\x0a\""},
        {"no line feed before the end", "toggle menu", "incomplete", "text=\"toggle menu\""},
        {"nothing at all", "", "incomplete", "bytes=0"},
        {"too long", std::string(200, 'a'), "oversized",
         "bytes=65 text=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...\""},
        {"line feed after the limit", "toggle " + std::string(60, 'm') + "\n", "oversized", "bytes=65"},
        {"binary", std::string("\0\xff\xfe\n", 4), "malformed", "text=\"\\x00\\xff\\xfe\\x0a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // sendRaw closes the writing half after the bytes. That end of input is what turns "toggle
        // menu" without a line feed, or no bytes at all, into "incomplete" instead of a wait for
        // the time limit.
        const std::optional<std::string> reply = sendRaw(socket, c.bytes);
        ASSERT_TRUE(reply) << "the instance closes the connection";
        EXPECT_EQ(*reply, Protocol::encodeRejection(c.reason));
        const std::vector<std::string> lines = channelLines();
        // Exactly one line, even for the request that carries a forged second line after its line
        // feed.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr(std::string("command-line toggle ignored reason=") + c.reason));
        EXPECT_THAT(lines[0], HasSubstr(c.logged));
        for (const char ch : lines[0]) {
            // Only printable ASCII may reach the log. A raw 0xff fails whether char is signed or
            // not: it is -1, below 0x20, or 255, above 0x7e.
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f)
                << "raw byte " << static_cast<int>(static_cast<unsigned char>(ch));
        }
        EXPECT_THAT(received.sources(), IsEmpty());
    }
    // The longest request that fits: the limit counts the line feed.
    const std::string longest = "toggle " + std::string(Protocol::maxRequestSize - 8, 'x') + "\n";
    // "toggle " has 7 bytes and the line feed is 1, so 7 + (maxRequestSize - 8) + 1 gives exactly
    // maxRequestSize.
    ASSERT_EQ(longest.size(), Protocol::maxRequestSize);
    // Being rejected for its tag and not as "oversized" proves that the request passed the size
    // check.
    EXPECT_EQ(sendRaw(socket, longest), Protocol::encodeRejection("unknown-source"));

    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered) << "still serving";
    // This "menu" is the only toggle to arrive, so none of the bad requests above reached the
    // handler late.
    EXPECT_THAT(received.sources(), ElementsAre("menu"));
}

TEST_F(SingleInstanceTest, OnlyTheFirstLineOfAConnectionCounts) {
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    // The single "ok\n" is the whole answer up to the close: the second and third lines are
    // neither run nor answered.
    EXPECT_EQ(sendRaw(socket, "toggle menu\ntoggle menu\ntoggle f19-hotkey\n"), "ok\n");
    EXPECT_THAT(received.sources(), ElementsAre("menu"));
}

TEST_F(SingleInstanceTest, ARequestSentInPiecesIsPutTogether) {
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    RawConnection connection(socket);
    for (const char* piece : {"tog", "gle fn-lo", "ng-press", "\n"}) {
        connection.send(piece);
        // The pause makes it likely that the instance reads the pieces one by one. The expected
        // result does not depend on it: pieces that arrive together give the same line.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(connection.readToEnd(), "ok\n");
    EXPECT_THAT(received.sources(), ElementsAre("fn-long-press"));
}

TEST_F(SingleInstanceTest, ASilentClientDelaysNoOne) {
    // A read time limit far beyond the client's own: were the silent client served first, the
    // toggle below could not be answered within the client's two seconds.
    UnixSocketSingleInstance instance(folder, std::chrono::minutes(5));
    ASSERT_TRUE(instance.acquire(received.callback()));
    // Both raw connections stay open until the end of the test, one without a byte and one with
    // half a request, so both are still pending when the real client connects.
    RawConnection silent(socket);
    RawConnection alsoSilent(socket);
    alsoSilent.send("toggle me");
    const Protocol::SendResult result = send("enter-stop");
    EXPECT_EQ(result.status, Protocol::SendResult::Status::delivered) << result.detail;
    EXPECT_THAT(received.sources(), ElementsAre("enter-stop"));
}

TEST_F(SingleInstanceTest, ASilentClientIsDroppedAtTheReadTimeLimit) {
    UnixSocketSingleInstance instance(folder, std::chrono::milliseconds(50));
    ASSERT_TRUE(instance.acquire(received.callback()));
    RawConnection silent(socket);
    // The client gets an answer at the limit, not just a closed connection. Reading to the end
    // also waits until the first connection is over, so its log line comes before that of `slow`.
    EXPECT_EQ(silent.readToEnd(), "error timeout\n");
    RawConnection slow(socket);
    slow.send("toggle me");
    EXPECT_EQ(slow.readToEnd(), "error timeout\n");
    const std::vector<std::string> lines = channelLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("command-line toggle ignored reason=timeout"));
    // What had arrived by the limit is logged: "toggle me" is 6 + 1 + 2 = 9 bytes.
    EXPECT_THAT(lines[1], HasSubstr("reason=timeout peer-pid=" + std::to_string(::getpid()) +
                                    " bytes=9 text=\"toggle me\""));
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered);
}

TEST_F(SingleInstanceTest, MoreSilentClientsThanItReadsAtOnceOnlyDelayTheNext) {
    UnixSocketSingleInstance instance(folder, std::chrono::milliseconds(100));
    ASSERT_TRUE(instance.acquire(received.callback()));
    // Held by pointer because RawConnection can be neither copied nor moved, which a vector of the
    // objects themselves would need in order to grow.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<RawConnection>(socket));
    }
    // Waits in the listen queue until silent ones time out, then is served.
    const Protocol::SendResult result = Protocol::sendToggle("menu", folder, std::chrono::seconds(20));
    EXPECT_EQ(result.status, Protocol::SendResult::Status::delivered) << result.detail;
    for (const auto& connection : silent) {
        // The silent clients that had to queue get the timeout answer as well: none is dropped
        // without a word for want of a free place.
        EXPECT_EQ(connection->readToEnd(), "error timeout\n");
    }
    EXPECT_THAT(received.sources(), ElementsAre("menu"));
}

TEST_F(SingleInstanceTest, AFailingHandlerIsLoggedAndTheClientIsToldSo) {
    UnixSocketSingleInstance instance(folder);
    int calls = 0;
    ASSERT_TRUE(instance.acquire([&calls](const std::string&) {
        // Only the first call throws, so the second toggle shows that the listener thread survives
        // an exception from the handler.
        if (++calls == 1) {
            // The line feed in the message must come out as \x0a in the log, or an error text
            // could forge a log line.
            throw std::runtime_error("main loop gone\nforged");
        }
    }));
    const Protocol::SendResult failed = send("menu");
    EXPECT_EQ(failed.status, Protocol::SendResult::Status::rejected);
    EXPECT_EQ(failed.detail, "failed");
    EXPECT_THAT(channelLines(),
                ::testing::Contains(
                    "command-line toggle handler failed source=menu error=main loop gone\\x0aforged"));
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered) << "still serving";
    // One call for each toggle: the failed one is not tried again.
    EXPECT_EQ(calls, 2);
}

TEST_F(SingleInstanceTest, ASecondInstanceInAnotherProcessIsRefused) {
    {
        InstanceProcess other(folder);
        // Waiting for this line makes sure that the child holds the lock before this process tries
        // to take it.
        ASSERT_EQ(other.readLine(), "acquired");
        UnixSocketSingleInstance instance(folder);
        // A lock held elsewhere is an ordinary outcome, reported as false and not as an exception.
        EXPECT_FALSE(instance.acquire(received.callback()));
        EXPECT_EQ(send("f19-hotkey").status, Protocol::SendResult::Status::delivered)
            << "the first instance keeps its socket";
        EXPECT_EQ(other.readLine(), "toggle f19-hotkey");
        // The child ends here and frees the lock, which the second half of the test needs in order
        // to acquire in this process.
        EXPECT_EQ(other.finish(), 0);
    }
    // And the other way round.
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    InstanceProcess other(folder);
    EXPECT_EQ(other.readLine(), "busy");
    EXPECT_EQ(other.finish(), 3);
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered);
    EXPECT_THAT(received.sources(), ElementsAre("menu"));
}

TEST_F(SingleInstanceTest, AKilledInstanceBlocksNeitherTheLockNorTheSocket) {
    InstanceProcess other(folder);
    ASSERT_EQ(other.readLine(), "acquired");
    // SIGKILL cannot be caught, so no destructor runs in the child. The socket file therefore
    // stays behind, while the kernel closes the child's descriptors.
    EXPECT_EQ(other.stop(SIGKILL), -SIGKILL);
    ASSERT_TRUE(S_ISSOCK(modeOf(socket))) << "the killed instance left its socket behind";
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::noInstance)
        << "nothing behind the old socket";

    UnixSocketSingleInstance instance(folder);
    // The old socket file has to be cleared away on the way, since bind fails with EADDRINUSE on a
    // path that exists.
    ASSERT_TRUE(instance.acquire(received.callback()));
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered);
    EXPECT_THAT(received.sources(), ElementsAre("menu"));
}

TEST_F(SingleInstanceTest, DestructionStopsListeningRemovesTheSocketAndFreesTheLock) {
    {
        // The inner scope makes the destructor run before the checks below.
        UnixSocketSingleInstance instance(folder);
        ASSERT_TRUE(instance.acquire(received.callback()));
        RawConnection pending(socket); // a client still connected does not hold up the end
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_TRUE(std::filesystem::exists(folder / "instance.lock"))
        << "the lock file stays: it is never removed";
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::noInstance);

    // Acquiring from another process shows that the lock itself is free, and not merely open to
    // the process that held it before.
    InstanceProcess next(folder);
    EXPECT_EQ(next.readLine(), "acquired");
}

TEST_F(SingleInstanceTest, AcquiringTwiceIsAProgrammingError) {
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    // A logic_error and not a SingleInstanceError, so code that handles the runtime failures does
    // not catch it by accident. The send below shows that the first acquisition is left working.
    EXPECT_THROW(instance.acquire(received.callback()), std::logic_error);
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered);
}

TEST_F(SingleInstanceTest, AnUnsafeFolderIsRefusedByBothEnds) {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    UnixSocketSingleInstance instance(folder);
    try {
        instance.acquire(received.callback());
        // Also reached when acquire merely returns false: the folder has to be refused with an
        // exception, not reported as busy.
        FAIL() << "acquired in a folder open to everyone";
    } catch (const SingleInstanceError& error) {
        EXPECT_EQ(error.kind(), SingleInstanceError::Kind::unsafeFolder);
        EXPECT_THAT(error.what(), HasSubstr("is open to others (mode 0777)"));
    }
    // Neither file exists, so the folder is checked before anything is created in it.
    EXPECT_FALSE(std::filesystem::exists(folder / "instance.lock"));
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_THAT(channelLines(), ElementsAre(HasSubstr("single instance failed error=the runtime folder ")));

    // Someone else's listener in such a folder gets nothing from the client.
    ::chmod(folder.c_str(), 0700);
    UnixSocketSingleInstance inside(folder);
    ASSERT_TRUE(inside.acquire(received.callback()));
    ::chmod(folder.c_str(), 0755);
    // The client makes its own check of the folder. Mode 0755 lets others read and enter but not
    // write, and that is already too open; the running instance receives nothing.
    const Protocol::SendResult result = send("menu");
    EXPECT_EQ(result.status, Protocol::SendResult::Status::failed);
    EXPECT_THAT(result.detail, HasSubstr("is open to others"));
    EXPECT_THAT(received.sources(), IsEmpty());
}

TEST_F(SingleInstanceTest, ASocketPathTooLongIsAClearError) {
    // The 120 characters of this one name already exceed the 108 bytes that Linux has for a local
    // socket path, however short the base is.
    const std::filesystem::path deep = base.path() / std::string(120, 'd');
    UnixSocketSingleInstance instance(deep);
    try {
        instance.acquire(received.callback());
        FAIL() << "bound a socket path longer than a local socket allows";
    } catch (const SingleInstanceError& error) {
        EXPECT_EQ(error.kind(), SingleInstanceError::Kind::socketFailed);
        EXPECT_THAT(error.what(), HasSubstr("is too long for a local socket"));
    }
    // `instance` is still alive here. If its failed acquire had kept the lock, the child would
    // print "busy" instead of the same path error.
    InstanceProcess other(deep);
    EXPECT_EQ(other.readLine(),
              "error the socket path " + (deep / "toggle.sock").string() +
                  " is too long for a local socket; set XDG_RUNTIME_DIR to a shorter folder")
        << "the lock was released";
}

/// Runs `body` in a child process as user and group 65534; returns its exit code. The child does
/// only system calls, as it is forked from a process with threads.
int asNobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The user id goes last: once it has changed, the process may no longer change its groups
        // or group id. Code 100 marks a failed change, apart from the codes of the bodies.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 200 stands for a child that did not exit by itself, such as one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefusedUnheard) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    // Open the way to the socket, which the folders' modes alone would bar.
    ::chmod(base.path().c_str(), 0711);
    ::chmod(folder.c_str(), 0711);
    ::chmod(socket.c_str(), 0666);
    // Built before the fork, so the child needs no allocation: another thread of the parent could
    // have held the allocator's lock at that moment.
    const std::string path = socket.string();
    const int outcome = asNobody([&path] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte is the terminating NUL. The path fits, because acquire has already bound
        // this same path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return 101;
        }
        // An array, so sizeof gives the length at compile time; less the NUL, 12 bytes are sent.
        const char request[] = "toggle menu\n";
        ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        char answer[16];
        const ssize_t got = ::recv(fd, answer, sizeof(answer), 0);
        // Zero is an orderly close. A negative result counts as well, because a peer that closes
        // with the request unread can make recv fail with ECONNRESET.
        return got <= 0 ? 0 : 102; // closed without a word
    });
    EXPECT_EQ(outcome, 0);
    EXPECT_THAT(received.sources(), IsEmpty());
    EXPECT_THAT(
        channelLines(),
        ElementsAre(HasSubstr("command-line toggle refused reason=foreign-user peer-uid=65534 peer-pid=")));
    ::chmod(folder.c_str(), 0700);
    // The folder had to go back to 0700 first, since the client refuses a folder that is open to
    // others before it sends anything.
    EXPECT_EQ(send("menu").status, Protocol::SendResult::Status::delivered) << "still serving its own user";
}

/// Who connects in `connectAs`.
enum class Peer {
    sameUser,             ///< another process of this user (root)
    otherUser,            ///< user and group 65534, nothing more
    otherUserPastFolders, ///< user 65534 that keeps CAP_DAC_OVERRIDE, so no file mode bars its way
};

/// What the client in `connectAs` saw; the values are its exit codes.
enum class ClientSaw {
    answered = 0,           ///< "ok\n"
    closedWithoutAWord = 1, ///< the connection closed before any byte came
    otherAnswer = 2,        ///< some other answer
    connectRefused = 3,     ///< connect() failed with EACCES: a file mode barred the way
    connectFailed = 4,      ///< connect() failed otherwise
    cannotBecomePeer = 5,   ///< the child could not take the peer's identity
    noCapabilityToKeep = 6, ///< CAP_DAC_OVERRIDE could not be raised again after setresuid
    // Not an exit code of the child: connectAs returns it when fork fails or when the child did
    // not exit by itself.
    died = 7,
};

/// Connects to `socket` from a child process as `peer`, sends "toggle menu\n" and reads the
/// answer. The child makes only system calls, as it is forked from a process with threads.
ClientSaw connectAs(Peer peer, const std::filesystem::path& socket) {
    const std::string path = socket.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit ends the child at once, without running the exit handlers or flushing the stdio
        // buffers copied from the test process. No step after a call to `leave` runs.
        const auto leave = [](ClientSaw saw) { ::_exit(static_cast<int>(saw)); };
        if (peer != Peer::sameUser) {
            // Keep the permitted capabilities across the change of user; the effective set is
            // emptied by it and CAP_DAC_OVERRIDE alone is raised again below.
            if ((peer == Peer::otherUserPastFolders && ::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) ||
                ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                leave(ClientSaw::cannotBecomePeer);
            }
            if (peer == Peer::otherUserPastFolders) {
                // Version 3 of the interface describes capabilities in two 32-bit words, hence the
                // array. The pid 0 means the calling process.
                __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
                if (::syscall(SYS_capget, &header, data) != 0 ||
                    (data[0].permitted & (1u << CAP_DAC_OVERRIDE)) == 0) {
                    leave(ClientSaw::noCapabilityToKeep);
                }
                // Only the effective and inheritable sets are cleared. The permitted set goes back
                // as capget returned it, since the effective set may hold only what is permitted.
                for (auto& set : data) {
                    set.effective = 0;
                    set.inheritable = 0;
                }
                // The capability's number is below 32, so its bit lies in the first word. With
                // this one alone the child passes file modes but is still user 65534 to the peer
                // check.
                data[0].effective = 1u << CAP_DAC_OVERRIDE;
                if (::syscall(SYS_capset, &header, data) != 0) {
                    leave(ClientSaw::noCapabilityToKeep);
                }
            }
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            // errno is read right after connect, before another call can change it. EACCES is kept
            // apart because it shows that a file mode, and not the instance, turned the peer away.
            leave(errno == EACCES ? ClientSaw::connectRefused : ClientSaw::connectFailed);
        }
        const char request[] = "toggle menu\n";
        ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        char answer[16];
        ssize_t got = 0;
        do {
            got = ::recv(fd, answer, sizeof(answer), 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            leave(ClientSaw::closedWithoutAWord);
        }
        // Both the length and the bytes must match, so a longer answer that begins with "ok\n"
        // counts as another answer.
        leave(got == 3 && std::memcmp(answer, "ok\n", 3) == 0 ? ClientSaw::answered : ClientSaw::otherAnswer);
    }
    if (pid < 0) {
        return ClientSaw::died;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Turns the exit code back into the enumerator that `leave` was given.
    return WIFEXITED(status) ? static_cast<ClientSaw>(WEXITSTATUS(status)) : ClientSaw::died;
}

TEST_F(SingleInstanceTest, ThePeerCheckRefusesAnotherUserEvenWhereTheFolderLetsItThrough) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    // The base open to all, as /tmp is for the fallback folder: only the instance's own folder
    // and the peer check stand in the way.
    ::chmod(base.path().c_str(), 0755);
    UnixSocketSingleInstance instance(folder);
    ASSERT_TRUE(instance.acquire(received.callback()));
    // The order matters: `received` is not cleared between cases, so the served peer comes last. A
    // refused peer listed after it would still find "menu" in the list.
    const struct {
        const char* name;
        Peer peer;
        ClientSaw saw;
        std::vector<std::string> sources; ///< what onToggle has received afterwards
        const char* logged;               ///< the channel's log line, nullptr for none
    } cases[] = {
        {"another user is kept out by the folder's mode",
         Peer::otherUser,
         ClientSaw::connectRefused,
         {},
         nullptr},
        {"another user that no file mode stops meets the peer check",
         Peer::otherUserPastFolders,
         ClientSaw::closedWithoutAWord,
         {},
         "command-line toggle refused reason=foreign-user peer-uid=65534 peer-pid="},
        {"another process of the same user is served",
         Peer::sameUser,
         ClientSaw::answered,
         {"menu"},
         "command-line toggle source=menu peer-pid="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const ClientSaw saw = connectAs(c.peer, socket);
        // Skips the rest of the test, including the case of the same user, when the environment
        // withholds the capability.
        if (saw == ClientSaw::noCapabilityToKeep) {
            GTEST_SKIP() << "the test process cannot hand CAP_DAC_OVERRIDE to another user";
        }
        // Compared as numbers, so a failure prints the exit codes listed in ClientSaw.
        EXPECT_EQ(static_cast<int>(saw), static_cast<int>(c.saw));
        EXPECT_EQ(received.sources(), c.sources);
        if (c.logged == nullptr) {
            EXPECT_THAT(channelLines(), IsEmpty());
        } else {
            EXPECT_THAT(channelLines(), ElementsAre(HasSubstr(c.logged)));
        }
    }
    // Nothing was opened up for the test: the folder and the socket kept their modes.
    EXPECT_EQ(modeOf(folder) & 07777, 0700);
    EXPECT_EQ(modeOf(socket) & 07777, 0600);
}

TEST_F(SingleInstanceTest, TheClientRefusesAListenerOfAnotherUser) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    // No instance acquires in this test, so this call has to leave the folder ready before the
    // child can bind a socket in it.
    ASSERT_EQ(Protocol::checkFolder(folder, true).status, Protocol::FolderCheck::Status::ready);
    // The child writes one byte here once it is listening, so the client does not connect too
    // early.
    int ready[2];
    // Keeps the child alive until the client is done. The child closes its own copy of the writing
    // end; otherwise its read would never see the parent close the pipe.
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string path = socket.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Bound as root in root's folder, listening as 65534: the peer credentials are the listener's.
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The order is needed: bind has to write into root's private folder and so comes before
        // the change of user, while listen comes after it, because the kernel records the
        // listener's credentials at that moment.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(1);
        }
        ::write(ready[1], "r", 1);
        // Never filled: the parent closes the pipe without writing, and the read then returns 0
        // and lets the child exit.
        char byte;
        ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // If the child fails before it listens, its exit closes the last writing end and this read
    // returns 0, so the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const Protocol::SendResult result = send("menu");
    ::close(release[1]);
    ::close(ready[0]);
    // The child is released and reaped before the expectations below.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(result.status, Protocol::SendResult::Status::failed);
    EXPECT_EQ(result.detail,
              "the process listening on " + path + " runs as user 65534, not as you; nothing was sent");
}

} // namespace
} // namespace sorvane
