// One test per sysroot library, so a failure names the library that is broken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libdeflate.h>
#include <nlohmann/json.hpp>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <thread>

namespace {

// 0xCBF43926 is the published CRC-32 check value for these nine digits. The length 9 leaves out
// the literal's closing NUL.
TEST(Sysroot, ZlibCrc) {
  const unsigned char text[] = "123456789";
  EXPECT_EQ(crc32(0, text, 9), 0xCBF43926u);
}

// Compares with the same constant instead of calling zlib, so a failure here points at libdeflate
// alone.
TEST(Sysroot, LibdeflateCrcMatchesZlib) {
  const unsigned char text[] = "123456789";
  EXPECT_EQ(libdeflate_crc32(0, text, 9), 0xCBF43926u);
}

TEST(Sysroot, ZipRoundTripWithDeflate) {
  const auto path = (std::filesystem::temp_directory_path() / "dara-sysroot-check.zip").string();
  // ZIP_EXCL makes zip_open fail on an existing archive, so one left by an aborted run has to go
  // first.
  std::filesystem::remove(path);
  const std::string body(4096, 'a');

  int error = 0;
  zip_t* out = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(out, nullptr) << error;
  // The final 0 leaves the buffer with the caller. libzip reads it when the archive is closed, so
  // body must stay alive and unchanged until then.
  zip_source_t* source = zip_source_buffer(out, body.data(), body.size(), 0);
  ASSERT_NE(source, nullptr);
  const zip_int64_t index = zip_file_add(out, "song/info.dat", source, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_set_file_compression(out, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  ASSERT_EQ(zip_close(out), 0) << zip_strerror(out);

  zip_t* in = zip_open(path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(in, nullptr) << error;
  zip_stat_t stat;
  ASSERT_EQ(zip_stat(in, "song/info.dat", 0, &stat), 0);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  // 4096 equal bytes shrink a great deal, so a smaller stored size shows that compression really
  // ran.
  EXPECT_LT(stat.comp_size, body.size());
  zip_file_t* file = zip_fopen(in, "song/info.dat", 0);
  ASSERT_NE(file, nullptr);
  std::string back(body.size(), '\0');
  EXPECT_EQ(zip_fread(file, back.data(), back.size()), static_cast<zip_int64_t>(body.size()));
  zip_fclose(file);
  zip_close(in);
  EXPECT_EQ(back, body);
  std::filesystem::remove(path);
}

TEST(Sysroot, HttpLoopback) {
  httplib::Server server;
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"pong", true}}.dump(), "application/json");
  });
  // Binding before the thread starts gives the client a known port, with the system choosing a
  // free one.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/ping");
  // The server is stopped and the thread joined before any further assertion: ASSERT_TRUE returns
  // on failure, and destroying a thread that is still joinable would terminate the program.
  server.stop();
  serving.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(res->body).at("pong").get<bool>());
}

struct Clock {
  virtual ~Clock() = default;
  virtual int now() = 0;
};
struct MockClock : Clock {
  MOCK_METHOD(int, now, (), (override));
};

TEST(Sysroot, Gmock) {
  MockClock clock;
  // WillOnce also demands exactly one call, which gmock checks when the mock is destroyed.
  EXPECT_CALL(clock, now()).WillOnce(testing::Return(42));
  EXPECT_EQ(clock.now(), 42);
}

}  // namespace
