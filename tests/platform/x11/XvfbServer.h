// A private X server for one test (or benchmark): Xvfb with the screen it
// asks for, and openbox on it when it needs a window manager. Each test has
// its own, so tests running side by side never see each other's windows,
// and the display the test command provides stays untouched. X11Test.h has
// what a test needs to start one.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace x11test {

struct TXvfbOptions {
    TXvfbOptions(int width, int height)
        : Width(width)
        , Height(height)
    {
    }
    TXvfbOptions& WithDepth(int depth)
    {
        Depth = depth;
        return *this;
    }
    TXvfbOptions& WithDpi(int dpi)
    {
        Dpi = dpi;
        return *this;
    }
    // The class of the root's visual (X's numbers: 0 StaticGray to 5
    // DirectColor).
    TXvfbOptions& WithVisualClass(int visualClass)
    {
        Extra.insert(Extra.end(), {"-cc", std::to_string(visualClass)});
        return *this;
    }
    TXvfbOptions& WithWindowManager()
    {
        WindowManager = true;
        return *this;
    }
    // Xvfb without the extension, such as "XFIXES".
    TXvfbOptions& Without(const std::string& extension)
    {
        Extra.insert(Extra.end(), {"-extension", extension});
        return *this;
    }

    int Width;
    int Height;
    int Depth = 24;
    int Dpi = 96;
    bool WindowManager = false;
    // More server arguments.
    std::vector<std::string> Extra;
};

class TXvfbServer
{
public:
    TXvfbServer() = default;
    TXvfbServer(const TXvfbServer&) = delete;
    TXvfbServer& operator=(const TXvfbServer&) = delete;
    ~TXvfbServer() { Stop(); }

    // False, with Error() saying why, when the server or the window manager
    // did not come up.
    bool Start(const TXvfbOptions& options)
    {
        char logName[] = "/tmp/dapplemere-xvfb-XXXXXX";
        const int log = ::mkstemp(logName);
        if (log < 0)
            return Fail("no log file for Xvfb");
        m_log = logName;
        ::close(log);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return Fail("no pipe for Xvfb's display number");
        const std::string screen = std::to_string(options.Width) + "x" + std::to_string(options.Height) + "x" +
                                   std::to_string(options.Depth);
        std::vector<std::string> args = {"Xvfb",    "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                                         screen,    "-dpi",       std::to_string(options.Dpi), "-nolisten",
                                         "tcp",     "-noreset"};
        args.insert(args.end(), options.Extra.begin(), options.Extra.end());
        m_server = Spawn(args, {}, pipeFds[1]);
        ::close(pipeFds[1]);
        if (m_server < 0) {
            ::close(pipeFds[0]);
            return Fail("Xvfb could not be started (is the xvfb package installed?)");
        }
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[32];
            const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, std::size_t(n));
        }
        ::close(pipeFds[0]);
        if (number.find('\n') == std::string::npos) {
            const bool missing = !Running(m_server) && LogText().empty();
            return Fail(missing ? "Xvfb could not be run (is the xvfb package installed?)"
                                : "Xvfb did not start: " + LogText());
        }
        m_name = ":" + number.substr(0, number.find('\n'));

        if (options.WindowManager) {
            char configHome[] = "/tmp/dapplemere-openbox-XXXXXX";
            if (!::mkdtemp(configHome))
                return Fail("no folder for openbox");
            m_configHome = configHome;
            // Its own configuration folder: nothing of the user's changes
            // how it places, decorates or focuses windows.
            m_wm = Spawn({"openbox", "--sm-disable"},
                         {"DISPLAY=" + m_name, "XDG_CONFIG_HOME=" + m_configHome}, -1);
            if (m_wm < 0 || !WaitForWindowManager())
                return Fail("openbox did not start on " + m_name + " (is the openbox package installed?)");
        }
        return true;
    }

    void Stop()
    {
        End(m_wm);
        End(m_server);
        if (!m_log.empty())
            ::unlink(m_log.c_str());
        if (!m_configHome.empty())
            std::filesystem::remove_all(m_configHome);
        m_log.clear();
        m_configHome.clear();
    }

    const std::string& Name() const { return m_name; }
    const std::string& Error() const { return m_error; }
    // What the server and the window manager wrote.
    std::string Log() const { return LogText(); }
    bool WindowManagerRunning() { return Running(m_wm); }

private:
    bool Fail(const std::string& why)
    {
        m_error = why;
        return false;
    }

    std::string LogText() const
    {
        std::ifstream f(m_log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Starts a program with the environment plus Env; KeepFd stays open in
    // it. Output goes to the log.
    pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int keepFd)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The caller's variables replace the process's of the same name (the
        // test command's DISPLAY above all).
        std::vector<std::string> envStrings = env;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            const std::string key = var.substr(0, var.find('=') + 1);
            bool replaced = false;
            for (const std::string& mine : env)
                replaced = replaced || mine.compare(0, key.size(), key) == 0;
            if (!replaced)
                envStrings.push_back(var);
        }
        std::vector<char*> envp;
        for (const std::string& e : envStrings)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int out = ::open(m_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

        const pid_t pid = ::fork();
        if (pid == 0) {
            // Goes with the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (keepFd >= 0)
                ::fcntl(keepFd, F_SETFD, 0);
            if (null >= 0)
                ::dup2(null, 0);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (out >= 0)
            ::close(out);
        if (null >= 0)
            ::close(null);
        return pid;
    }

    // False once the program has ended (and then it is reaped).
    static bool Running(pid_t& pid)
    {
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
            pid = -1;
        return pid > 0;
    }

    // Openbox names itself on the root early and takes new windows only
    // some time later: a window of its own that it frames shows that it has
    // got there. Windows mapped before are left unmanaged, so each probe
    // that stays unframed is replaced by a new one.
    bool WaitForWindowManager()
    {
        Display* d = XOpenDisplay(m_name.c_str());
        if (!d)
            return false;
        const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
        bool up = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!up && Running(m_wm) && std::chrono::steady_clock::now() < deadline) {
            const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
            XMapWindow(d, probe);
            XSync(d, False);
            for (int i = 0; i < 50 && !up; ++i) {
                Atom type = None;
                int format = 0;
                unsigned long n = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(d, probe, extents, 0, 4, False, AnyPropertyType, &type, &format, &n, &after,
                                       &data) == Success &&
                    type != None)
                    up = true;
                if (data)
                    XFree(data);
                if (!up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            XDestroyWindow(d, probe);
            XSync(d, False);
        }
        XCloseDisplay(d);
        return up;
    }

    static void End(pid_t& pid)
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    pid_t m_server = -1;
    pid_t m_wm = -1;
    std::string m_name;
    std::string m_error;
    std::string m_log;
    std::string m_configHome;
};

} // namespace x11test
