// Sequential 1 MiB reads of a file linked to an S3 object, through a real mount of the test
// cluster, beside curl replaying exactly the ranges lyr-client asked of the object store, in
// order, over one connection, against the same endpoint (the cluster's signature-checking S3
// gate), in one run. The object is read once by curl first, so both passes find it in the page
// cache. Goal: lyr-client reaches at least 0.7 of curl's throughput.
// Usage: s3_read_bench [--brief] [--mib N]   (--brief: 8 MiB, figures not meaningful).
// Needs root and /dev/fuse.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/objectstore/linked_object.h"
#include "tests/support/mount_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using Range = std::pair<uint64_t, uint64_t>;  // first and last byte
constexpr uint64_t kMiB = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the file with 1 MiB reads, checking every byte; the time taken.
Clock::duration readThroughMount(const std::string& path, const std::string& expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::vector<char> buffer(kMiB);
  uint64_t offset = 0;
  const auto start = Clock::now();
  // The offset advances by what was returned, so a short read is simply continued; only a read of
  // 0 bytes, the end of the file, ends the loop.
  while (true) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) throw std::runtime_error("read " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    if (std::memcmp(buffer.data(), expected.data() + offset, static_cast<size_t>(got)) != 0) {
      throw std::runtime_error("wrong data at offset " + std::to_string(offset));
    }
    offset += static_cast<uint64_t>(got);
  }
  // Taken before the close, so the time covers the reads and their comparisons only.
  const auto elapsed = Clock::now() - start;
  ::close(fd);
  // The loop also ends cleanly on a truncated file, whose bytes would all have matched; only the
  // total shows it.
  if (offset != expected.size()) throw std::runtime_error("short file through the mount");
  return elapsed;
}

// The ranges lyr-client asked of the object store, in order, from its debug log.
std::vector<Range> clientRanges(const std::string& logPath) {
  // Tied to the exact wording of the log line, including its two spaces after the colon. The two
  // groups capture the first and the last byte of the range, both inclusive.
  static const std::regex kBegins(R"(AWS API call begins:  GetObject\(.*Range=bytes=(\d+)-(\d+)\))");
  std::vector<Range> ranges;
  std::ifstream log(logPath);
  std::string line;
  std::smatch match;
  // Scans the whole log, so every matching request since its start is returned, in line order. A
  // log that cannot be opened gives an empty list, which main treats as an error.
  while (std::getline(log, line)) {
    if (std::regex_search(line, match, kBegins)) {
      ranges.emplace_back(std::stoull(match[1]), std::stoull(match[2]));
    }
  }
  return ranges;
}

// Where one response body goes. The buffer belongs to replayWithCurl and is reused; a new Sink for
// each range starts again at its beginning.
struct Sink {
  std::vector<char>* buffer;
  size_t used = 0;
};

// The write callback of libcurl, which may call it many times for one body; each piece is appended
// after the previous one.
size_t collect(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const size_t n = size * count;
  // Returning less than it was given makes libcurl abort the transfer, so a body longer than the
  // largest range ends as an error instead of overrunning the buffer.
  if (sink->used + n > sink->buffer->size()) return 0;
  std::memcpy(sink->buffer->data() + sink->used, data, n);
  sink->used += n;
  return n;
}

// Signed ranged GETs of the ranges, one after another over one connection; the time taken.
Clock::duration replayWithCurl(const std::string& url, const lyr::AwsS3AccessInfo& c,
                               const std::vector<Range>& ranges) {
  // One handle serves all the ranges, which lets libcurl keep the connection open from one request
  // to the next.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string sigv4 = "aws:amz:" + c.region + ":s3";
  const std::string token = "x-amz-security-token: " + c.sessionToken;
  uint64_t largest = 0;
  // Both ends are inclusive, hence the 1: the range 0 to 8388607 has 8388608 bytes. The buffer is
  // allocated before the clock starts.
  for (const Range& r : ranges) largest = std::max(largest, r.second - r.first + 1);
  std::vector<char> buffer(largest);
  const auto start = Clock::now();
  for (const Range& r : ranges) {
    const std::string range = "Range: bytes=" + std::to_string(r.first) + "-" + std::to_string(r.second);
    curl_slist* headers = curl_slist_append(nullptr, range.c_str());
    headers = curl_slist_append(headers, token.c_str());
    Sink sink{&buffer};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, c.accessKeyId.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, c.secretAccessKey.c_str());
    // libcurl keeps only the pointer to the list, so the list has to live until the transfer is
    // over and is freed after it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode result = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    // Only 206 will do: a 200 would mean that the range was ignored and the whole object sent.
    if (result != CURLE_OK || code != 206) {
      throw std::runtime_error("curl: " + std::string(curl_easy_strerror(result)) + ", HTTP " +
                               std::to_string(code));
    }
  }
  const auto elapsed = Clock::now() - start;
  curl_easy_cleanup(curl);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  uint64_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--brief") {
      brief = true;
      // Options apply in the order given, so --mib after --brief sets the size while the output
      // still says brief.
      mib = 8;
    } else if (argument == "--mib" && i + 1 < argc) {
      mib = std::stoull(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--brief] [--mib N]\n", argv[0]);
      return 2;
    }
  }
  try {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    lyr::test::MountOptions options;
    options.cluster.s3 = true;
    options.cluster.chunkservers = 1;
    // clientRanges finds the requests in the debug messages of the client; without this level
    // there would be nothing to replay.
    options.client.arguments = {"--min-log-severity=debug"};
    lyr::test::MountHarness harness(options);

    std::string data(mib * kMiB, '\0');
    std::mt19937_64 random(3);
    // Fills the object in words of 8 bytes, which leaves no rest because the size is a whole
    // number of MiB. The fixed seed makes the object the same in each run.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t word = random();
      std::memcpy(data.data() + i, &word, 8);
    }
    const std::string s3 = harness.servers().at("s3");
    const auto linked = lyr::test::makeLinkedFile(harness.servers().at("master"), s3, "object",
                                                  "bench-bucket", "bench/object", data);
    const std::string url = "http://" + s3 + "/bench-bucket/bench/object";

    std::vector<Range> warmUp;
    for (uint64_t at = 0; at < data.size(); at += 8 * kMiB) {
      // The last range is cut at the end of the object: 12 MiB gives 0 to 8388607 and 8388608 to
      // 12582911.
      warmUp.emplace_back(at, std::min<uint64_t>(at + 8 * kMiB, data.size()) - 1);
    }
    // The time is thrown away; this pass is there only for its effect on the page cache.
    replayWithCurl(url, linked.credentials, warmUp);

    // The client has to go first, because the ranges for curl come from the log of this pass.
    const auto client = readThroughMount(harness.path("/object"), data);
    const std::vector<Range> ranges = clientRanges(harness.folder() + "/client.log");
    // With no ranges the replay would take almost no time and its rate would mean nothing.
    if (ranges.empty()) throw std::runtime_error("no object-store request in the client log");
    const auto curl = replayWithCurl(url, linked.credentials, ranges);
    // The replay needs the S3 endpoint of the harness, so the harness is stopped only after it.
    harness.stop();

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    // Both rates divide the file size by the time, not the bytes requested. If the client asks for
    // more than the file holds, curl repeats that extra work and its rate falls too.
    const double clientRate = static_cast<double>(mib) / seconds(client);
    const double curlRate = static_cast<double>(mib) / seconds(curl);
    const double ratio = clientRate / curlRate;
    std::printf("s3_read: sequential 1 MiB reads of a %llu MiB object-backed file%s\n",
                static_cast<unsigned long long>(mib), brief ? " (brief: not meaningful)" : "");
    std::printf("  lyr-client through the mount   %8.1f MiB/s  (%zu object-store requests)\n",
                clientRate, ranges.size());
    std::printf("  curl replaying those ranges    %8.1f MiB/s  (one connection)\n", curlRate);
    // The goal is only reported: 180 against 240 MiB/s prints 0.75 and met, and a missed goal
    // still exits with 0.
    std::printf("  %.2f of curl; goal >= 0.70: %s; load average %.2f %.2f %.2f\n", ratio,
                ratio >= 0.7 ? "met" : "missed", load[0], load[1], load[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "s3_read_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
