/*
 * Checks the byte-level I/O helpers without a socket: a buffered writer over a counting device, a
 * binary stream over a fixed memory buffer, and a memory stream whose buffer a second device reads
 * back. In the first test, what the buffered device passes down shows up in the counting device's
 * counters and byte vector. Each test builds its own objects, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <vector>

#include <iscsilib/support/BinaryStream.h>
#include <iscsilib/support/BufferedIoDev.h>
#include <iscsilib/support/MemDev.h>
#include <iscsilib/support/RuntimeExc.h>

namespace iscsilib {
namespace {

// Records each call, to show how many system calls a real socket would see.
class CCountingDev : public io::io_dev_t {
public:
    std::size_t read(void*, std::size_t) override { return 0; }
    std::size_t write(const void* buffer, std::size_t count) override {
        ++writes;
        bytes.insert(bytes.end(), static_cast<const char*>(buffer),
                     static_cast<const char*>(buffer) + count);
        return count;
    }
    void writev(const iovec* pieces, int count) override {
        ++gathers;
        // Pieces are appended in array order, so bytes holds one continuous sequence however the
        // data was split.
        for (int i = 0; i < count; ++i) {
            const char* p = static_cast<const char*>(pieces[i].iov_base);
            bytes.insert(bytes.end(), p, p + pieces[i].iov_len);
        }
    }
    int writes = 0;
    int gathers = 0;
    std::vector<char> bytes;
};

TEST(BufferedIoDev, FlushHandsAllPiecesOnInOneGather) {
    auto device = std::make_shared<CCountingDev>();
    io::buffered_io_dev_t buffered(device);
    buffered.write("ab", 2);
    buffered.write("cde", 3);
    EXPECT_EQ(device->gathers, 0);
    buffered.FlushOutp();
    EXPECT_EQ(device->gathers, 1);
    // The two pieces went down in that single gather; a count here would mean one of them took the
    // plain write path.
    EXPECT_EQ(device->writes, 0);
    EXPECT_EQ(std::string(device->bytes.begin(), device->bytes.end()), "abcde");
}

TEST(BinaryStream, ShortReadRaisesWithCounts) {
    // Three bytes for a four-byte value: the read comes up one short, which gives the 3 and 4 in
    // the message.
    auto buf = std::make_shared<cnt::array_t<char>>(3);
    io::binary_stream_tt<> stream(std::make_shared<io::mem_dev_t>(buf));
    unsigned int value = 0;
    try {
        stream.read(value);
        FAIL();
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to retrieve value from the binary stream: received less bytes (3) "
                     "than expected (4).");
    }
}

TEST(MemDev, ReadsFromStartAndWritesAppend) {
    io::mem_stream_t stream;
    stream.write(static_cast<unsigned short>(0x0102));
    stream.write_bytes("xy", 2);
    // Two bytes of the short plus two of text: nothing such as a length is stored between them.
    ASSERT_EQ(stream.GetBuf()->size(), 4u);
    io::mem_dev_t reader(stream.GetBuf());
    char out[8];
    EXPECT_EQ(reader.read(out, 8), 4u);
    // The reader keeps its position, so after the first call took all 4 bytes the end shows as 0,
    // not as an exception.
    EXPECT_EQ(reader.read(out, 8), 0u);
}

}  // namespace
}  // namespace iscsilib
