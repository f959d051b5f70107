/*
 * Runs a program for a test and collects its output and its exit code or signal, next to small
 * helpers for temporary folders, files and lines. runProcess prepares arguments and environment,
 * forks, serves the child's streams in one poll loop until both outputs end or the limit passes,
 * then reaps the child. Serving the streams together prevents a deadlock in which the child blocks
 * on a full output pipe while the parent blocks writing its input.
 */
#include "support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace sorvane::testing {

namespace {

// Reads errno, so it has to follow the failed call before anything else can change errno.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns both descriptors. -1 marks a closed end, which makes a second close harmless and lets the
// poll loop leave that end out.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec drops these originals in the child, while the dup2 copies survive.
        // Otherwise the child would hold the write end of its own input and never see it end.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

// Starts from the test's own environment; a change with a value sets the variable, one without
// removes it.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Splits at the first '=' only: "A=b=c" gives the name A and the value "b=c".
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) {
        out.push_back(name + "=" + value);
    }
    return out;
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) {
        throw std::invalid_argument("runProcess: no program");
    }
    // These strings own the memory that the pointer arrays refer to, so they must stay unchanged
    // until execve. All of it is built before the fork because the child may not allocate.
    std::vector<std::string> environment = childEnvironment(options.environment);
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

    // A child that exits without reading its input must not end the test with SIGPIPE.
    static const bool pipeSignalIgnored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)pipeSignalIgnored;

    Pipe in;
    Pipe out;
    Pipe err;
    if (options.standardOutputIsTerminal) {
        // The pipe's ends are closed before a pseudo-terminal takes their place: its master
        // becomes the read end, its slave the write end. Standard error stays a pipe.
        out.closeRead();
        out.closeWrite();
        out.read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out.read < 0 || ::grantpt(out.read) != 0 || ::unlockpt(out.read) != 0) {
            fail("posix_openpt");
        }
        out.write = ::open(::ptsname(out.read), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw mode keeps the terminal from rewriting the output; by default "\n" would arrive as
        // "\r\n".
        termios raw{};
        if (out.write < 0 || ::tcgetattr(out.write, &raw) != 0) {
            fail("open pseudo-terminal");
        }
        ::cfmakeraw(&raw);
        ::tcsetattr(out.write, TCSANOW, &raw);
    }
    const std::string workingDirectory = options.workingDirectory.string();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::dup2(in.read, STDIN_FILENO);
        ::dup2(out.write, STDOUT_FILENO);
        ::dup2(err.write, STDERR_FILENO);
        ::setpgid(0, 0);
        // An ignored signal stays ignored across execve, so the default is restored for the
        // program.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &defaultAction, nullptr);
        // A folder that cannot be entered and a program that cannot be started both show up as
        // exit code 127.
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    // The parent drops the child's ends. While it held a write end itself, reading that output
    // would never reach its end.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    ProcessResult result;
    std::size_t inputWritten = 0;
    // With nothing to send, the child sees the end of its input at once.
    if (options.standardInput.empty()) {
        in.closeWrite();
    }
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    while (out.read >= 0 || err.read >= 0) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            // The child leads its own process group, so -pid also reaches descendants that stayed
            // in it. The second kill covers a child that has not yet run setpgid.
            result.hung = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        if (out.read >= 0) {
            fds[count++] = {out.read, POLLIN, 0};
        }
        if (err.read >= 0) {
            fds[count++] = {err.read, POLLIN, 0};
        }
        if (in.write >= 0) {
            fds[count++] = {in.write, POLLOUT, 0};
        }
        // Waits at most a second per round, which also keeps the value within int; with 2500 ms
        // left it polls for 1000 and then looks at the deadline again.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(remaining.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == in.write) {
                // The descriptor is non-blocking, so a large input goes out in parts: each write
                // takes what fits, and inputWritten marks where the next one resumes.
                const ssize_t n = ::write(in.write, options.standardInput.data() + inputWritten,
                                          options.standardInput.size() - inputWritten);
                if (n > 0) {
                    inputWritten += static_cast<std::size_t>(n);
                }
                // A child that stopped reading (EPIPE) is no error: the rest of the input is
                // dropped and its output is still collected.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                    inputWritten == options.standardInput.size()) {
                    in.closeWrite();
                }
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Determined before either end is closed, since closing resets the descriptor it
            // compares with.
            const bool isOut = fds[i].fd == out.read;
            if (n > 0) {
                (isOut ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // On Linux a pseudo-terminal's master reports EIO, not 0, once the last slave is
                // closed, so a read error also counts as the end of the stream.
                isOut ? out.closeRead() : err.closeRead();
            }
        }
    }
    // Still open when the loop ended before all input was written.
    in.closeWrite();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvane-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real name.
    path_ = pattern;
}

std::vector<std::string> TemporaryFolder::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Folders a test made read-only are opened up again so they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so links are excluded: their targets may lie outside the
        // folder. Permissions are added before the iterator steps into the directory.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, because writing to such a stream leaves it in the failed state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A final newline adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

} // namespace sorvane::testing
