/*
 * Checks file, memory, read-only memory and buffered streams against one contract, then each
 * against its own rules. Make builds a stream of a given kind over known bytes, and the
 * parameterized tests run the same reads and seeks on each kind. The later tests cover opening,
 * locking and resizing of files, growth of memory, the buffered reader's bookkeeping towards its
 * source, and CopyFrom. Expected bytes come from Pattern, so a wrong position shows up as wrong
 * data. Files live in a temporary folder that must outlive the streams opened in it.
 */
#include "base/TStream.h"

#include "base/IEErrors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Distinct enough that an off-by-one position shows as a wrong byte.
Bytes Pattern(std::size_t n, std::uint32_t seed = 1)
{
    Bytes out(n);
    // The same seed gives the same bytes on each run, so a failure can be repeated.
    std::uint32_t x = seed;
    for (auto& b : out) {
        // The arithmetic wraps modulo 2^32. The top byte is taken because the low bits of such a
        // generator repeat quickly: with an odd factor and an odd increment the lowest bit merely
        // alternates.
        x = x * 1664525u + 1013904223u;
        b = std::uint8_t(x >> 24);
    }
    return out;
}

// Owns a fresh folder for its lifetime and deletes it with its contents. Declare it before the
// streams that use its files, so that they are closed first.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and fPath
        // can be set only after it succeeds.
        std::string pattern = (std::filesystem::temp_directory_path() / "tstream-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        fPath = pattern;
    }
    ~TempDir()
    {
        // With an error_code, remove_all reports a failed removal without a filesystem exception,
        // which must not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(fPath, ec);
    }
    std::string File(const std::string& name) const { return (fPath / name).string(); }
    std::string Path() const { return fPath.string(); }

private:
    std::filesystem::path fPath;
};

void WriteFile(const std::string& path, const Bytes& data)
{
    // The file is flushed and closed when f goes out of scope, so a caller can open it by path
    // straight after the call.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // The stream-buffer iterators take raw characters, so whitespace bytes are kept. A file that
    // cannot be opened gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The two buffered kinds wrap a memory or file stream that Make keeps in source; the others stand
// alone.
enum class Kind { File, Memory, ReadOnlyMemory, BufferedMemory, BufferedFile };

// The result becomes part of a test name, so each must be unique and use only characters that
// GoogleTest accepts there.
const char* KindName(Kind k)
{
    switch (k) {
    case Kind::File: return "File";
    case Kind::Memory: return "Memory";
    case Kind::ReadOnlyMemory: return "ReadOnlyMemory";
    case Kind::BufferedMemory: return "BufferedMemory";
    case Kind::BufferedFile: return "BufferedFile";
    }
    return "?";
}

// A stream of the given kind holding Content, positioned at 0. The buffer
// of the buffered kinds is small so that a 1000-byte content spans many.
struct StreamUnderTest {
    // Members are destroyed in reverse order: stream, then source, then content, then dir. The
    // buffered stream refers to its source and moves it on the way out, and the folder must go
    // last.
    TempDir dir;
    // The read-only memory kind is given this vector's data pointer, so the vector must not be
    // resized while the stream is in use.
    Bytes content;
    std::unique_ptr<TStream> source;
    std::unique_ptr<TStream> stream;
};

// Returns the bundle on the heap, so its members keep their addresses while the test holds it. The
// buffer size matters to the buffered kinds only.
std::unique_ptr<StreamUnderTest> Make(Kind kind, const Bytes& content, int bufferSize = 64)
{
    auto s = std::make_unique<StreamUnderTest>();
    s->content = content;
    auto file = [&] {
        const std::string path = s->dir.File("data.bin");
        WriteFile(path, content);
        return std::make_unique<TFileStream>(path, fmOpenRead);
    };
    auto memory = [&] {
        auto m = std::make_unique<TMemoryStream>();
        m->WriteBuffer(content.data(), std::int64_t(content.size()));
        // Writing leaves the position at the end. Without this rewind the first read would find
        // nothing, and a buffered stream on top would start at the end too.
        m->SetPosition(0);
        return m;
    };
    switch (kind) {
    case Kind::File: s->stream = file(); break;
    case Kind::Memory: s->stream = memory(); break;
    case Kind::ReadOnlyMemory:
        // Points into the stored copy, not into the parameter, which may be a temporary such as
        // the Bytes{} of the empty-stream test.
        s->stream = std::make_unique<TIEMemStream>(s->content.data(), std::int64_t(s->content.size()));
        break;
    case Kind::BufferedMemory:
        s->source = memory();
        s->stream = std::make_unique<TIEBufferedReadStream>(*s->source, bufferSize);
        break;
    case Kind::BufferedFile:
        s->source = file();
        s->stream = std::make_unique<TIEBufferedReadStream>(*s->source, bufferSize);
        break;
    }
    return s;
}

// The range must lie inside the vector: from + n may equal its size but not exceed it.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n)
{
    return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + n));
}

// --- behaviour shared by every kind ------------------------------------------

class TStreamKindTest : public ::testing::TestWithParam<Kind> {};

TEST_P(TStreamKindTest, ReadsContentThenShortThenNothing)
{
    const Bytes content = Pattern(1000);
    auto s = Make(GetParam(), content);
    TStream& st = *s->stream;
    EXPECT_EQ(st.Size(), 1000);

    // The filler 0xEE marks bytes a read has not touched. The 600 bytes asked for also exceed the
    // 64-byte buffer of the buffered kinds.
    Bytes buf(600, 0xEE);
    ASSERT_EQ(st.Read(buf.data(), 600), 600);
    EXPECT_EQ(buf, Slice(content, 0, 600));
    EXPECT_EQ(st.Position(), 600);

    // The second read crosses the end: only what is there comes back, and
    // the rest of the caller's buffer is left alone.
    Bytes tail(600, 0xEE);
    ASSERT_EQ(st.Read(tail.data(), 600), 400);
    EXPECT_EQ(Slice(tail, 0, 400), Slice(content, 600, 400));
    EXPECT_EQ(tail[400], 0xEE);
    EXPECT_EQ(st.Position(), 1000);

    // A read at the end answers 0 and does not move the position.
    EXPECT_EQ(st.Read(buf.data(), 1), 0);
    EXPECT_EQ(st.Position(), 1000);
}

TEST_P(TStreamKindTest, SeekOriginsAndLimits)
{
    const Bytes content = Pattern(1000);
    auto s = Make(GetParam(), content);
    TStream& st = *s->stream;

    struct Step {
        std::int64_t offset;
        TSeekOrigin origin;
        std::int64_t expected; // answer of Seek
        std::int64_t position; // position afterwards
    };
    // The steps share one stream and depend on their order: the second expects 15 because the
    // first left the position at 10, and the refused seeks expect 999 because the step before them
    // went there.
    const Step steps[] = {
        {10, soBeginning, 10, 10},
        {5, soCurrent, 15, 15},
        {-5, soCurrent, 10, 10},
        {-1, soEnd, 999, 999},
        {-2000, soCurrent, -1, 999}, // before the start: refused, position stays
        {-1, soBeginning, -1, 999},
        {-1001, soEnd, -1, 999},
        {INT64_MAX, soCurrent, -1, 999}, // does not fit in 64 bits
        {1500, soBeginning, 1500, 1500}, // past the end is allowed
        {0, soEnd, 1000, 1000},
        {-1000, soEnd, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "Seek(" << step.offset << ", " << int(step.origin) << ")");
        EXPECT_EQ(st.Seek(step.offset, step.origin), step.expected);
        EXPECT_EQ(st.Position(), step.position);
    }

    // Reads a byte after the run of seeks, to show that the data delivered follows the reported
    // position: 999 must give the last byte.
    std::uint8_t b = 0;
    st.SetPosition(999);
    ASSERT_EQ(st.Read(&b, 1), 1);
    EXPECT_EQ(b, content[999]);

    // A read past the end answers 0 and leaves the position at 1500; it is not pulled back to the
    // size.
    st.SetPosition(1500);
    EXPECT_EQ(st.Read(&b, 1), 0);
    EXPECT_EQ(st.Position(), 1500);
}

TEST_P(TStreamKindTest, NegativeAndWholeBlockCounts)
{
    const Bytes content = Pattern(100);
    auto s = Make(GetParam(), content);
    TStream& st = *s->stream;
    Bytes buf(200, 0xEE);

    // None of the zero or negative counts below may move the position from 40, change the size or
    // touch the buffer.
    st.SetPosition(40);
    EXPECT_EQ(st.Read(buf.data(), -5), 0);
    EXPECT_EQ(st.Read(buf.data(), 0), 0);
    EXPECT_FALSE(st.ReadBuffer(buf.data(), -1));
    EXPECT_EQ(st.Write(buf.data(), -5), 0);
    EXPECT_EQ(st.Position(), 40);
    EXPECT_EQ(st.Size(), 100);
    EXPECT_EQ(buf[0], 0xEE);

    // ReadBuffer is all or nothing in its answer: from 40 exactly 60 bytes remain, so it succeeds,
    // while from 41 only 59 remain and it reports false.
    EXPECT_TRUE(st.ReadBuffer(buf.data(), 60));
    EXPECT_EQ(Slice(buf, 0, 60), Slice(content, 40, 60));
    st.SetPosition(41);
    EXPECT_FALSE(st.ReadBuffer(buf.data(), 60));
}

TEST_P(TStreamKindTest, EmptyStreamReadsNothing)
{
    auto s = Make(GetParam(), Bytes{});
    std::uint8_t b = 0;
    EXPECT_EQ(s->stream->Size(), 0);
    EXPECT_EQ(s->stream->Read(&b, 1), 0);
    EXPECT_EQ(s->stream->Seek(0, soEnd), 0);
}

// The last argument names the instances by kind, so a failure reads like
// TStreamKinds/TStreamKindTest.EmptyStreamReadsNothing/File instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(TStreamKinds, TStreamKindTest,
                         ::testing::Values(Kind::File, Kind::Memory, Kind::ReadOnlyMemory, Kind::BufferedMemory,
                                           Kind::BufferedFile),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// --- file stream ------------------------------------------------------------

TEST(TStreamFile, OpenFailuresNameThePath)
{
    TempDir dir;
    const std::string missing = dir.File("missing.bin");
    // A pipe without a writer would block a read open for ever.
    const std::string fifo = dir.File("pipe.bmp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        TFileMode mode;
        const char* prefix;
    };
    const Case cases[] = {
        {missing, fmOpenRead, "Cannot open file \""},
        {missing, fmOpenReadWrite, "Cannot open file \""},
        {dir.Path(), fmOpenRead, "Cannot open file \""}, // a folder is not a file
        {fifo, fmOpenRead, "Cannot open file \""},         // nor is a pipe
        {"/dev/zero", fmOpenRead, "Cannot open file \""},  // nor a device
        {dir.File("no-such-folder/x.bin"), fmCreate, "Cannot create file \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            // The constructor itself must throw, so reaching the next statement is a failure. An
            // exception that is not an EInOutError escapes the handler and fails the test as well.
            TFileStream f(c.path, c.mode);
            ADD_FAILURE() << "opened";
        } catch (const EInOutError& e) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The message must begin with the prefix, the path and a closing quote; whatever
            // follows is left open.
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix + c.path + "\"", 0), 0u) << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(missing)); // only create mode makes files
}

TEST(TStreamFile, CreateTruncatesAndUsesUmask)
{
    TempDir dir;
    const std::string path = dir.File("out.bin");
    WriteFile(path, Pattern(100));

    // The umask belongs to the whole process, so it is put back as soon as the file exists. A new
    // name is used because truncating an existing file would keep its old permissions.
    const mode_t mask = ::umask(027);
    {
        TFileStream f(path + ".new", fmCreate);
    }
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((path + ".new").c_str(), &st), 0);
    // 0640 is 0666 with the bits of 027 removed: the group loses write and others lose everything.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    {
        TFileStream f(path, fmCreate);
        EXPECT_EQ(f.Size(), 0);
        EXPECT_EQ(f.FileName(), path);
        EXPECT_TRUE(f.WriteBuffer("abc", 3));
        // Create mode reads back what it wrote.
        f.SetPosition(1);
        char c = 0;
        ASSERT_EQ(f.Read(&c, 1), 1);
        EXPECT_EQ(c, 'b');
    }
    // Read after the stream's scope has ended, so the check sees the closed file: the 100 old
    // bytes are gone and only the three written remain.
    EXPECT_EQ(ReadFile(path), (Bytes{'a', 'b', 'c'}));
}

TEST(TStreamFile, ReadWriteOverwritesExtendsAndResizes)
{
    TempDir dir;
    const std::string path = dir.File("rw.bin");
    WriteFile(path, Bytes{1, 2, 3, 4, 5});
    {
        TFileStream f(path, fmOpenReadWrite);
        EXPECT_EQ(f.Size(), 5); // opening does not truncate
        f.SetPosition(1);
        EXPECT_EQ(f.Write("\x09", 1), 1);
        // Writing past the end leaves a gap of zeros.
        f.SetPosition(7);
        EXPECT_EQ(f.Write("\x08", 1), 1);
        EXPECT_EQ(f.Position(), 8);
        EXPECT_EQ(f.Size(), 8);
    }
    // Byte 1 was overwritten with 9, offsets 5 and 6 are the gap between the old end and the write
    // at 7, and the size grew from 5 to 8.
    EXPECT_EQ(ReadFile(path), (Bytes{1, 9, 3, 4, 5, 0, 0, 8}));
    {
        TFileStream f(path, fmOpenReadWrite);
        // Position 6 lies beyond the new size of 3, so the shrink must pull it back to 3.
        f.SetPosition(6);
        EXPECT_TRUE(f.SetSize(3));
        EXPECT_EQ(f.Position(), 3);
        EXPECT_FALSE(f.SetSize(-1));
        EXPECT_TRUE(f.SetSize(4));
    }
    // The last byte is 0, not the old 4: growing again after a cut must not bring back what was
    // cut off.
    EXPECT_EQ(ReadFile(path), (Bytes{1, 9, 3, 0}));
}

TEST(TStreamFile, ReadOnlyRefusesWritesAndLocksOutWriters)
{
    TempDir dir;
    const std::string path = dir.File("ro.bin");
    WriteFile(path, Bytes{1, 2, 3});
    {
        TFileStream f(path, fmOpenRead);
        EXPECT_EQ(f.Write("x", 1), 0);
        EXPECT_FALSE(f.SetSize(0));

        // A writer that asks for an exclusive lock is turned away while the
        // reader is open.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(fd);
    }
    EXPECT_EQ(ReadFile(path), (Bytes{1, 2, 3}));
    // Opened again after the stream is gone: the exclusive lock must now be granted.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "lock outlived the stream";
    ::close(fd);
}

// --- memory streams ---------------------------------------------------------

TEST(TStreamMemory, GrowsWithWritesAndGaps)
{
    TMemoryStream m;
    const Bytes data = Pattern(10000);
    // Byte by byte, so the growth path runs many times.
    for (std::uint8_t b : data)
        ASSERT_EQ(m.Write(&b, 1), 1);
    EXPECT_EQ(m.Size(), 10000);
    EXPECT_EQ(Bytes(m.Memory(), m.Memory() + m.Size()), data);

    // Leaves a gap of five bytes, 10000 to 10004, which must read as zeros before the 7 at 10005.
    m.SetPosition(10005);
    EXPECT_EQ(m.Write("\x07", 1), 1);
    ASSERT_EQ(m.Size(), 10006);
    EXPECT_EQ(Bytes(m.Memory() + 10000, m.Memory() + 10006), (Bytes{0, 0, 0, 0, 0, 7}));

    // A write whose end would overflow 64 bits moves nothing.
    m.SetPosition(INT64_MAX - 1);
    EXPECT_EQ(m.Write("ab", 2), 0);
    EXPECT_EQ(m.Size(), 10006);
}

TEST(TStreamMemory, SetSizeAndClear)
{
    TMemoryStream m;
    ASSERT_TRUE(m.WriteBuffer("abcdef", 6));
    EXPECT_TRUE(m.SetSize(3));
    EXPECT_EQ(m.Position(), 3); // a position past the new end moves to it
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 3), "abc");

    // Growing from 3 to 5 must give zeros where 'd' and 'e' used to be, and leaves the position
    // alone because it is still within the size.
    EXPECT_TRUE(m.SetSize(5));
    EXPECT_EQ(m.Position(), 3);
    EXPECT_EQ(m.Memory()[3], 0);
    EXPECT_EQ(m.Memory()[4], 0);

    EXPECT_FALSE(m.SetSize(-1));
    EXPECT_EQ(m.Size(), 5);

    m.Clear();
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.Position(), 0);
}

TEST(TStreamReadOnlyMemory, RefusesWritesAndLeavesTheBlock)
{
    Bytes data = Pattern(16);
    // A copy to compare with at the end, since a refused write must not change the caller's block.
    const Bytes before = data;
    TIEMemStream s(data.data(), std::int64_t(data.size()));
    s.SetPosition(4);
    EXPECT_EQ(s.Write("xyz", 3), 0);
    EXPECT_FALSE(s.WriteBuffer("xyz", 3));
    EXPECT_FALSE(s.SetSize(2));
    EXPECT_EQ(s.Size(), 16);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(data, before);

    TIEMemStream empty(nullptr, 10); // no block: nothing to read
    std::uint8_t b = 0;
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(empty.Read(&b, 1), 0);
}

// --- buffered stream ----------------------------------------------------------

// Counts the reads that reach the wrapped stream. It leaves Size to the base
// class, which finds it by seeking.
class CountingStream : public TStream {
public:
    // Borrows the inner stream, which must outlive this one.
    explicit CountingStream(TStream& inner) : fInner(inner) {}
    std::int64_t Read(void* b, std::int64_t n) override
    {
        // Counts calls, not bytes, and includes reads that return nothing. Seeks and writes pass
        // through uncounted.
        ++reads;
        return fInner.Read(b, n);
    }
    std::int64_t Write(const void* b, std::int64_t n) override { return fInner.Write(b, n); }
    std::int64_t Seek(std::int64_t o, TSeekOrigin origin) override { return fInner.Seek(o, origin); }
    int reads = 0;

private:
    TStream& fInner;
};

struct BufferedCase {
    Kind kind;
    int bufferSize;
};

class TStreamBufferedTest : public ::testing::TestWithParam<BufferedCase> {};

// Random reads and seeks through the buffer must match the same operations
// on an unbuffered view of the same bytes, answer for answer.
TEST_P(TStreamBufferedTest, MatchesUnbufferedSource)
{
    const Bytes content = Pattern(3000, 7);
    auto s = Make(GetParam().kind, content, GetParam().bufferSize);
    TStream& buffered = *s->stream;
    // Plays the same operations directly on the bytes and so supplies the expected answers; the
    // shared rules it follows are checked in the tests by kind.
    TIEMemStream reference(content.data(), std::int64_t(content.size()));
    const int buf = GetParam().bufferSize;

    // A fixed seed repeats the engine's sequence on each run, and the traced step number then
    // locates a failure.
    std::mt19937 rng(12345);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        if (pick(0, 2) == 0) {
            const auto origin = TSeekOrigin(pick(0, 2));
            // The range is wider than the 3000 bytes of content, so some seeks fall before the
            // start and are refused, while others land past the end.
            const std::int64_t offset = pick(-3200, 3200);
            ASSERT_EQ(buffered.Seek(offset, origin), reference.Seek(offset, origin));
        } else {
            // Mostly small reads, some larger than the buffer.
            const std::int64_t count = pick(0, 3) == 0 ? pick(0, 3 * buf + 5) : pick(0, buf);
            // One byte longer than the request and filled alike, so comparing whole vectors also
            // catches a write beyond count or beyond a short read. It also keeps the vectors
            // non-empty when count is 0.
            Bytes a(std::size_t(count) + 1, 0xEE), b(std::size_t(count) + 1, 0xEE);
            ASSERT_EQ(buffered.Read(a.data(), count), reference.Read(b.data(), count));
            ASSERT_EQ(a, b);
        }
        // Checked after each step with a fatal assertion: once the two streams drift apart, later
        // differences would say nothing new.
        ASSERT_EQ(buffered.Position(), reference.Position());
    }
}

// The sizes pick different edges: 1 refills for each byte of a small read, 7 and 64 do not divide
// 3000 and so end on a partly filled buffer, and 4096 holds the whole content at once.
INSTANTIATE_TEST_SUITE_P(TStreamBuffered, TStreamBufferedTest,
                         ::testing::Values(BufferedCase{Kind::BufferedMemory, 1}, BufferedCase{Kind::BufferedMemory, 7},
                                           BufferedCase{Kind::BufferedMemory, 64},
                                           BufferedCase{Kind::BufferedFile, 64},
                                           BufferedCase{Kind::BufferedFile, 4096}),
                         [](const auto& info) {
                             // Kinds repeat in the list, so the size is added to keep names
                             // unique, as in BufferedMemory_7.
                             return std::string(KindName(info.param.kind)) + "_" +
                                    std::to_string(info.param.bufferSize);
                         });

TEST(TStreamBufferedBehaviour, SmallReadsAreServedFromTheBuffer)
{
    const Bytes content = Pattern(1000);
    TIEMemStream inner(content.data(), 1000);
    CountingStream counting(inner);
    {
        TIEBufferedReadStream b(counting, 100);
        Bytes out(1000);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(b.Read(&out[i], 1), 1);
        EXPECT_EQ(out, content);
        // Ten refills; an eleventh read may find the end.
        EXPECT_LE(counting.reads, 11);

        // Going back inside the buffer reads nothing more.
        const int before = counting.reads;
        // After the byte-wise pass the buffer holds the last hundred bytes, 900 to 999, so 950 is
        // within it.
        b.SetPosition(950);
        std::uint8_t x = 0;
        ASSERT_EQ(b.Read(&x, 1), 1);
        EXPECT_EQ(x, content[950]);
        EXPECT_EQ(counting.reads, before);

        // A block larger than the buffer goes to the source in one read.
        b.SetPosition(0);
        const int beforeLarge = counting.reads;
        ASSERT_EQ(b.Read(out.data(), 500), 500);
        EXPECT_EQ(counting.reads, beforeLarge + 1);
        EXPECT_EQ(Slice(out, 0, 500), Slice(content, 0, 500));

        // Size found by seeking keeps the caller's position.
        inner.SetPosition(123);
        EXPECT_EQ(counting.Size(), 1000);
        EXPECT_EQ(inner.Position(), 123);
    }
}

TEST(TStreamBufferedBehaviour, StartsAtAndLeavesSourceAtLogicalPosition)
{
    const Bytes content = Pattern(1000);
    TMemoryStream source;
    source.WriteBuffer(content.data(), 1000);

    struct Case {
        std::int64_t start;
        std::int64_t read;
        std::int64_t seekAfter; // -1: none
        std::int64_t expected;
    };
    const Case cases[] = {
        {100, 10, -1, 110},  // the buffer read ahead; the source must not stay there
        {0, 0, -1, 0},       // nothing read
        {995, 10, -1, 1000}, // short read at the end
        {500, 300, 20, 20},  // seek back after a read larger than the buffer
        {0, 5, 1500, 1500},  // past the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // Set before the buffered stream is built, because that stream takes its starting position
        // from the source.
        source.SetPosition(c.start);
        {
            TIEBufferedReadStream b(source, 64);
            // The extra byte keeps the vector non-empty for the case that reads nothing.
            Bytes out(std::size_t(c.read) + 1);
            const std::int64_t n = b.Read(out.data(), c.read);
            EXPECT_EQ(Slice(out, 0, std::size_t(n)),
                      Slice(content, std::size_t(c.start), std::size_t(n)));
            if (c.seekAfter >= 0)
                b.SetPosition(c.seekAfter);
        }
        // Checked once the buffered stream is destroyed. In the first case it may have read 64
        // bytes ahead to 164, yet the source must stand at 100 + 10 = 110.
        EXPECT_EQ(source.Position(), c.expected);
    }
}

TEST(TStreamBufferedBehaviour, WritesAndResizesDropTheBuffer)
{
    TMemoryStream source;
    source.WriteBuffer("abcdefgh", 8);
    source.SetPosition(0);
    TIEBufferedReadStream b(source, 64);
    char out[9] = {};
    ASSERT_EQ(b.Read(out, 2), 2); // the whole content is now buffered

    // The caller is at 2 although filling the buffer took the source to 8. The write must land at
    // 2, giving abXYefgh, and not be appended.
    EXPECT_EQ(b.Write("XY", 2), 2);
    EXPECT_EQ(b.Position(), 4);
    // Reading from the start again shows stale bytes if the write left the old buffer in place.
    b.SetPosition(0);
    ASSERT_EQ(b.Read(out, 8), 8);
    EXPECT_EQ(std::string(out, 8), "abXYefgh");

    EXPECT_TRUE(b.SetSize(5));
    EXPECT_EQ(b.Size(), 5);
    // Of the five bytes left, abXYe, only two follow position 3. A buffer kept across the resize
    // would still offer the cut-off ones.
    b.SetPosition(3);
    EXPECT_EQ(b.Read(out, 8), 2);
    EXPECT_EQ(std::string(out, 2), "Ye");
}

// --- CopyFrom -----------------------------------------------------------------

TEST(TStreamCopyFrom, WholeSourceOrCount)
{
    // Larger than one copy chunk, so the loop runs more than once.
    const Bytes content = Pattern(200000);
    TIEMemStream source(content.data(), std::int64_t(content.size()));

    struct Case {
        std::int64_t sourcePos;
        std::int64_t count;
        std::int64_t copied;
        std::size_t from;         // first source byte copied
        std::int64_t sourceAfter; // source position afterwards
    };
    const Case cases[] = {
        {5000, 0, 200000, 0, 200000}, // 0: everything, from the start, wherever the source was
        {5000, 150000, 150000, 5000, 155000},
        {190000, 50000, 10000, 190000, 200000}, // more than remains: what there is
        {100, -1, 0, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // Declared before dest, so the file is closed before its folder is removed, and each case
        // starts with a new file.
        TempDir dir;
        TFileStream dest(dir.File("copy.bin"), fmCreate);
        // Puts the destination at 3, to show that copying begins at its current position and that
        // only the source is rewound when count is 0.
        dest.WriteBuffer("hdr", 3);
        source.SetPosition(c.sourcePos);
        EXPECT_EQ(dest.CopyFrom(source, c.count), c.copied);
        EXPECT_EQ(dest.Position(), 3 + c.copied);
        EXPECT_EQ(source.Position(), c.sourceAfter);
        Bytes got(std::size_t(c.copied));
        dest.SetPosition(3);
        // In the case with count -1 this asks for zero bytes, which must still succeed.
        ASSERT_TRUE(dest.ReadBuffer(got.data(), c.copied));
        EXPECT_EQ(got, Slice(content, c.from, std::size_t(c.copied)));
    }
}

TEST(TStreamCopyFrom, StopsWhenTheDestinationRefuses)
{
    const Bytes content = Pattern(100);
    TIEMemStream source(content.data(), 100);
    Bytes block(10);
    // This stream refuses writes even though its block has room for ten bytes, so CopyFrom must
    // stop and answer 0 instead of reporting bytes it read but could not store.
    TIEMemStream dest(block.data(), 10);
    EXPECT_EQ(dest.CopyFrom(source, 0), 0);
}

} // namespace
