// Saving to a named file: what is left on disk after a save that succeeded,
// failed, was refused or was killed, for the kinds of target a user meets
// (new names, own files, read-only files and folders, hard links, other
// users' files, symbolic links, pipes), also on file systems without
// unnamed files, played by a seccomp filter.
//
// A root process ignores file modes, so the cases about permissions run in a
// forked child that has dropped to the unprivileged user nobody (65534) and
// report through a pipe; the parent, still root, looks at the files after.
// Limits that must not leak into the test program (a file-size limit) are
// set in such a child too. Children end with _exit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/IEErrors.h"
#include "base/TStream.h"
#include "imaging/TIEBitmap.h"
#include "io/IEFileSave.h"
#include "io/TImageIO.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// A group nobody is made a member of where a case needs one.
constexpr gid_t kSharedGroup = 4242;

bool IsRoot() { return ::geteuid() == 0; }
// The user the children run as.
uid_t ChildUid() { return IsRoot() ? kNobody : ::geteuid(); }
gid_t ChildGid() { return IsRoot() ? gid_t(kNobody) : ::getegid(); }

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint8_t(seed + i * 7);
    return v;
}

std::vector<std::uint8_t> Slurp(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void Spit(const std::string& p, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct stat Stat(const std::string& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        ADD_FAILURE() << "lstat " << p << ": " << std::strerror(errno);
    return st;
}

// A fresh folder the child's user owns (mode 0755), removed with all it holds.
class TSaveDir {
public:
    TSaveDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "dapplemere-save-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        fPath = tmpl;
        ::chmod(fPath.c_str(), 0755);
        Own(fPath.string());
    }
    ~TSaveDir()
    {
        std::error_code ec;
        // Folders made read-only by a case must be writable again to empty them.
        for (auto it = fs::recursive_directory_iterator(fPath, ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0755);
        ::chmod(fPath.c_str(), 0755);
        fs::remove_all(fPath, ec);
    }
    std::string operator/(const std::string& name) const { return (fPath / name).string(); }
    std::string Path() const { return fPath.string(); }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(fPath))
            v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    // Hands a path to the child's user.
    static void Own(const std::string& p)
    {
        if (::lchown(p.c_str(), ChildUid(), ChildGid()) != 0)
            ADD_FAILURE() << "lchown " << p << ": " << std::strerror(errno);
    }

private:
    fs::path fPath;
};

// Whether this file system names nothing before a save is complete.
bool HasUnnamedFiles(const std::string& Dir)
{
    const int fd = ::open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

struct TChildResult {
    bool Skipped = false;
    std::string Message; // empty: all went well
};

// Runs Body in a forked child, as nobody when this process is root (with
// Groups as its supplementary groups), and answers what Body said.
TChildResult RunUnprivileged(const std::function<std::string()>& Body, std::vector<gid_t> Groups = {})
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {true, std::string("no pipe: ") + std::strerror(errno)};
    const pid_t pid = ::fork();
    if (pid < 0)
        return {true, std::string("cannot fork: ") + std::strerror(errno)};
    if (pid == 0) {
        ::close(fds[0]);
        std::string msg;
        if (IsRoot()) {
            Groups.push_back(gid_t(kNobody));
            if (::setgroups(Groups.size(), Groups.data()) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0 || ::geteuid() != kNobody)
                msg = std::string("\x01") + "cannot drop privileges to uid 65534: " + std::strerror(errno);
        }
        if (msg.empty()) {
            try {
                msg = Body();
            } catch (const std::exception& e) {
                msg = std::string("unexpected exception: ") + e.what();
            }
        }
        std::size_t done = 0;
        while (done < msg.size()) {
            const ssize_t n = ::write(fds[1], msg.data() + done, msg.size() - done);
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string msg;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        msg.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {false, "child ended abnormally (status " + std::to_string(status) + ")"};
    if (!msg.empty() && msg[0] == '\x01')
        return {true, msg.substr(1)};
    return {false, msg};
}

// What a save of Data to Name came to: "refused" (EInOutError from the
// constructor), "write failed", "discarded", "committed" or "commit failed".
std::string Save(const std::string& Name, const std::vector<std::uint8_t>& Data, bool Commit)
{
    try {
        TIEFileSave out(Name);
        if (!out.Stream().WriteBuffer(Data.data(), std::int64_t(Data.size())))
            return "write failed";
        if (!Commit)
            return "discarded";
        return out.Commit() ? "committed" : "commit failed";
    } catch (const EInOutError&) {
        return "refused";
    }
}

// A 24-bit picture of w x h with distinct pixels.
void MakePicture(TIEBitmap& b, int w, int h)
{
    b.Allocate(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b.SetPixels_ie24RGB(x, y, CreateRGB(std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y)));
}

const std::vector<std::uint8_t> kOld = Bytes(1000, 1);
const std::vector<std::uint8_t> kNew = Bytes(3000, 99);

} // namespace

TEST(TIEFileSave, NewAndOwnFiles)
{
    TSaveDir dir;
    const std::string name = dir / "new.bin";
    const bool unnamed = HasUnnamedFiles(dir.Path());
    {
        TIEFileSave out(name);
        ASSERT_TRUE(out.Stream().WriteBuffer(kNew.data(), std::int64_t(kNew.size())));
        EXPECT_EQ(out.Size(), std::int64_t(kNew.size()));
        // Nothing has a name until the file is complete.
        if (unnamed) {
            EXPECT_TRUE(dir.Files().empty());
        }
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_EQ(Slurp(name), kNew);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(Stat(name).st_mode & 07777, 0666 & ~mask);

    // A save given up before its commit leaves nothing behind.
    {
        TIEFileSave out(dir / "gone.bin");
        ASSERT_TRUE(out.Stream().WriteBuffer(kNew.data(), 10));
    }
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"new.bin"});

    // An own file is replaced whole, keeping its mode, group and extended
    // attributes (a user-set tag, an access list).
    const std::string own = dir / "own.bin";
    Spit(own, kOld);
    ::chmod(own.c_str(), 0640);
    const bool regroup = IsRoot() && ::chown(own.c_str(), 0, kSharedGroup) == 0;
    const bool tagged = ::setxattr(own.c_str(), "user.dapplemere", "kept", 4, 0) == 0;
    const gid_t group = Stat(own).st_gid;
    EXPECT_EQ(Save(own, kNew, true), "committed");
    EXPECT_EQ(Slurp(own), kNew);
    const struct stat st = Stat(own);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group);
    if (regroup) {
        EXPECT_EQ(st.st_gid, kSharedGroup);
    }
    if (tagged) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(own.c_str(), "user.dapplemere", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"new.bin", "own.bin"}));
}

TEST(TIEFileSave, TargetsThatCannotBeCreated)
{
    TSaveDir dir;
    Spit(dir / "file", kOld);
    for (const std::string& name : {dir.Path(), dir / "missing/x.bmp", dir / "file/x.bmp"})
        EXPECT_THROW(TIEFileSave{name}, EInOutError) << name;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"file"});
    EXPECT_EQ(Slurp(dir / "file"), kOld);
}

// The target's owner, links, folder and mode decide between a new file put in
// place by rename and the encoded bytes written over the old ones.
TEST(TIEFileSave, PermissionsLinksAndOwners)
{
    struct TCase {
        const char* what;
        bool needsRoot;        // to give a file to another user or a group
        bool commit;
        const char* outcome;   // what the child's save came to
        bool replaced;         // the new bytes are in the target
        bool sameInode;        // the target is the file that was there
    };
    const TCase cases[] = {
        {"read-only file in a writable folder", false, true, "refused", false, true},
        {"writable file in a read-only folder, save fails", false, false, "discarded", false, true},
        {"writable file in a read-only folder", false, true, "committed", true, true},
        {"file with a second hard link", false, true, "committed", true, true},
        {"writable file of another user", true, true, "committed", true, true},
        {"own file in a group of ours", true, true, "committed", true, false},
        {"new file in a read-only folder", false, true, "refused", false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !IsRoot()) {
            std::printf("note: case \"%s\" not run: it needs root to give the file to another user or group\n",
                        c.what);
            continue;
        }
        TSaveDir dir;
        const std::string what = c.what;
        const std::string folder = dir / "in";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        TSaveDir::Own(folder);
        const std::string target = folder + "/t.bmp";
        const bool isNew = what.rfind("new file", 0) == 0;
        if (!isNew) {
            Spit(target, kOld);
            TSaveDir::Own(target);
            ::chmod(target.c_str(), 0644);
        }
        std::vector<gid_t> groups;
        if (what.rfind("read-only file", 0) == 0)
            ::chmod(target.c_str(), 0444);
        if (what.find("hard link") != std::string::npos) {
            ASSERT_EQ(::link(target.c_str(), (dir / "second").c_str()), 0);
        }
        if (what.find("another user") != std::string::npos) {
            ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
            ::chmod(target.c_str(), 0666);
        }
        if (what.find("group of ours") != std::string::npos) {
            ASSERT_EQ(::chown(target.c_str(), ChildUid(), kSharedGroup), 0);
            ::chmod(target.c_str(), 0640);
            groups.push_back(kSharedGroup);
        }
        // Made read-only last: the file must be in it first.
        if (what.find("read-only folder") != std::string::npos)
            ::chmod(folder.c_str(), 0555);
        struct stat before {};
        if (!isNew)
            before = Stat(target);

        const TChildResult r = RunUnprivileged([&] { return Save(target, kNew, c.commit); }, groups);
        if (r.Skipped)
            GTEST_SKIP() << r.Message;
        EXPECT_EQ(r.Message, c.outcome);

        ::chmod(folder.c_str(), 0755);
        if (isNew) {
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_EQ(Slurp(target), c.replaced ? kNew : kOld);
            const struct stat after = Stat(target);
            EXPECT_EQ(after.st_ino == before.st_ino, c.sameInode);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(after.st_nlink, before.st_nlink);
        }
        if (what.find("hard link") != std::string::npos) {
            EXPECT_EQ(Slurp(dir / "second"), kNew);
        }
        std::vector<std::string> expected = {"t.bmp"};
        if (isNew)
            expected.clear();
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, expected);
    }
}

// A failed save through the input/output object, in a folder that takes no
// new files: the writer's failure must not cost the file its bytes.
TEST(TIEFileSave, FailedImageSaveInAReadOnlyFolder)
{
    TSaveDir dir;
    const std::string folder = dir / "in";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    TSaveDir::Own(folder);
    const std::string target = folder + "/keep.bmp";
    Spit(target, kOld);
    TSaveDir::Own(target);
    ::chmod(folder.c_str(), 0555);

    const TChildResult r = RunUnprivileged([&]() -> std::string {
        TImageIO io;
        MakePicture(*io.IEBitmap(), 64, 64);
        // The writer fails half-way, as a cancelled save does.
        io.OnProgress = [&io](TImageIO*, int Percent) {
            if (Percent >= 50)
                io.SetAborting(true);
        };
        if (io.SaveToFileBMP(target))
            return "the cancelled save succeeded";
        return io.Params().Filename == target ? "" : "the record does not name the file";
    });
    if (r.Skipped)
        GTEST_SKIP() << r.Message;
    EXPECT_EQ(r.Message, "");
    EXPECT_EQ(Slurp(target), kOld);
}

TEST(TIEFileSave, SymbolicLinksAreWrittenThrough)
{
    TSaveDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    const std::string real = dir / "real/x.bin";
    Spit(real, kOld);
    ::chmod(real.c_str(), 0600);
    // Relative links are read from the link's folder, not from the current one.
    ASSERT_EQ(::symlink("real/x.bin", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("link", (dir / "link2").c_str()), 0);
    ASSERT_EQ(::symlink("real/y.bin", (dir / "dangling").c_str()), 0);

    EXPECT_EQ(Save(dir / "link2", kNew, true), "committed");
    EXPECT_TRUE(S_ISLNK(Stat(dir / "link").st_mode));
    EXPECT_TRUE(S_ISLNK(Stat(dir / "link2").st_mode));
    EXPECT_EQ(Slurp(real), kNew);
    EXPECT_EQ(Stat(real).st_mode & 07777, 0600u);

    EXPECT_EQ(Save(dir / "dangling", kNew, true), "committed");
    EXPECT_TRUE(S_ISLNK(Stat(dir / "dangling").st_mode));
    EXPECT_EQ(Slurp(dir / "real/y.bin"), kNew);

    std::vector<std::string> inReal;
    for (const auto& e : fs::directory_iterator(dir / "real"))
        inReal.push_back(e.path().filename().string());
    std::sort(inReal.begin(), inReal.end());
    EXPECT_EQ(inReal, (std::vector<std::string>{"x.bin", "y.bin"}));
}

// A pipe (or a device) is written to, never replaced by a plain file.
TEST(TIEFileSave, PipesAreWrittenNotReplaced)
{
    TSaveDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::uint8_t> got;
    std::thread reader([&] { got = Slurp(fifo); });
    const std::string outcome = Save(fifo, kNew, true);
    if (outcome != "committed") {
        // The reader waits for a writer: let it go before failing.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0)
            ::close(fd);
    }
    reader.join();
    EXPECT_EQ(outcome, "committed");
    EXPECT_EQ(got, kNew);
    EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"pipe"});
}

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Makes this process's file system lack unnamed files (open with O_TMPFILE
// fails as on file systems without them), or lack a way to name them
// (linkat fails, as without /proc and privilege). Answers false when it
// cannot be arranged.
bool Without(bool UnnamedFiles, bool Linking)
{
    if (kAuditArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    // Only the bit that O_TMPFILE adds to O_DIRECTORY.
    constexpr std::uint32_t tmpfileBit = std::uint32_t(O_TMPFILE & ~O_DIRECTORY);
    const std::uint32_t open = UnnamedFiles ? SECCOMP_RET_ERRNO | EOPNOTSUPP : SECCOMP_RET_ALLOW;
    const std::uint32_t link = Linking ? SECCOMP_RET_ERRNO | ENOENT : SECCOMP_RET_ALLOW;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, link),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, open),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

} // namespace

// Where unnamed files are missing, or cannot be named, a ".part-" file
// stands in: the results are the same, and a failed save leaves no scraps.
TEST(TIEFileSave, WithoutUnnamedFiles)
{
    const struct {
        const char* what;
        bool unnamed, linking;
    } cases[] = {
        {"no unnamed files", true, false},
        {"unnamed files that cannot be named", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSaveDir dir;
        const std::string own = dir / "own.bin";
        Spit(own, kOld);
        TSaveDir::Own(own);
        ::chmod(own.c_str(), 0640);
        const TChildResult r = RunUnprivileged([&]() -> std::string {
            if (!Without(c.unnamed, c.linking))
                return "\x01seccomp filters cannot be installed here";
            std::string out = Save(dir / "new.bin", kNew, true);
            out += " " + Save(own, kNew, true);
            out += " " + Save(dir / "gone.bin", kNew, false);
            out += " " + Save(own, kOld, false);
            return out;
        });
        if (r.Skipped)
            GTEST_SKIP() << r.Message;
        EXPECT_EQ(r.Message, "committed committed discarded discarded");
        EXPECT_EQ(Slurp(dir / "new.bin"), kNew);
        EXPECT_EQ(Slurp(own), kNew);
        EXPECT_EQ(Stat(own).st_mode & 07777, 0640u);
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"new.bin", "own.bin"}));
    }
}

// A full file system, played by a file-size limit: a save that cannot be
// written whole leaves the old bytes, whichever way it writes.
TEST(TIEFileSave, FullFileSystemKeepsTheOldBytes)
{
    TSaveDir dir;
    const std::string linked = dir / "linked.bin"; // written in place
    const std::string own = dir / "own.bmp";       // replaced by rename
    Spit(linked, kOld);
    ASSERT_EQ(::link(linked.c_str(), (dir / "linked2.bin").c_str()), 0);
    Spit(own, kOld);
    const std::vector<std::uint8_t> big = Bytes(64 * 1024, 5);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{16 * 1024, 16 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
            ::_exit(10);
        int code = 0;
        if (Save(linked, big, true) != "commit failed")
            code |= 1;
        TImageIO io;
        MakePicture(*io.IEBitmap(), 200, 200);
        if (io.SaveToFileBMP(own))
            code |= 2;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the in-place save did not fail, 2: the image save did not fail";
    EXPECT_EQ(Slurp(linked), kOld);
    EXPECT_EQ(Slurp(dir / "linked2.bin"), kOld);
    EXPECT_EQ(Slurp(own), kOld);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"linked.bin", "linked2.bin", "own.bmp"}));
}

// A save killed half-way leaves the old file and nothing beside it.
TEST(TIEFileSave, KilledSaveLeavesNoScraps)
{
    TSaveDir dir;
    if (!HasUnnamedFiles(dir.Path()))
        GTEST_SKIP() << "this file system cannot create unnamed files; a killed save leaves its .part- file";
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "replacing a file" : "a new file");
        const std::string target = dir / "big.bmp";
        if (exists)
            Spit(target, kOld);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            TImageIO io;
            MakePicture(*io.IEBitmap(), 1000, 1000);
            io.OnProgress = [&](TImageIO*, int Percent) {
                if (Percent >= 50) {
                    const char c = 'k';
                    if (::write(fds[1], &c, 1) != 1)
                        ::_exit(3);
                    for (;;)
                        ::pause();
                }
            };
            io.SaveToFileBMP(target);
            ::_exit(2); // never half-way
        }
        ::close(fds[1]);
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        ::close(fds[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_EQ(n, 1) << "the child did not reach half-way (status " << status << ")";
        if (exists) {
            EXPECT_EQ(dir.Files(), std::vector<std::string>{"big.bmp"});
            EXPECT_EQ(Slurp(target), kOld);
            fs::remove(target);
        } else {
            EXPECT_TRUE(dir.Files().empty());
        }
    }
}
