/*
 * Runs a master and chunk servers inside the test process and connects a client session to them,
 * so tests can compare what was written with what the chunk servers store. The constructor starts
 * the cluster, publishes the client configuration in the global gConfiguration and opens the
 * session last, since it needs both. Files are created directly in the master's namespace model
 * and read back directly from the chunk store, so neither step passes through the client under
 * test.
 */
#include "tests/write/write_test_cluster.h"

#include <algorithm>

#include "config/unix_configuration_provider.h"
#include "tests/cluster/chunk_parity.h"
#include "tests/support/apr_init.h"

namespace lyr::test {

WriteTestCluster::WriteTestCluster(Options options) : chunkSizeBits_(options.chunkSizeBits) {
  ensureAprInitialized();
  TestCluster::Options clusterOptions;
  clusterOptions.chunkSizeBits = options.chunkSizeBits;
  clusterOptions.shadows = options.shadows;
  cluster_ = std::make_unique<TestCluster>(clusterOptions);
  for (int i = 0; i < options.chunkServers; ++i) {
    core().chunkServers.add();
  }

  std::vector<std::string> args{"lyr-client", "-H", "127.0.0.1", "-p", "secret"};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  args.push_back("/mnt/lyr");
  // These pointers refer into the strings of `args`, so `args` must be complete before this loop
  // and stay unchanged until parse returns.
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  UnixConfigurationProvider provider;
  std::unique_ptr<Configuration> config =
      provider.parse(static_cast<int>(argv.size()), argv.data());
  config->port = cluster_->advertiser().port;
  config->user = "lyr";
  config->subfolder = "/";
  config->localHostname = "client-host";
  config->masterConnectTimeout = std::chrono::seconds(2);
  // Runs after the fixed settings above, so a test can override any of them, and before the
  // configuration is published.
  if (options.adjust) {
    options.adjust(*config);
  }
  gConfiguration = std::move(config);

  master_ = newSession();
}

std::unique_ptr<MasterClient> WriteTestCluster::newSession() {
  MasterConnectionTiming timing;
  timing.noDataLimitUs = 2'000'000;
  timing.keepAlivePeriodUs = 200'000;
  auto client = std::make_unique<MasterClient>([] {}, timing);
  client->initializeSession();
  return client;
}

// The session closes while its master still runs. gConfiguration stays set until something
// replaces it.
WriteTestCluster::~WriteTestCluster() {
  master_->closeSession();
  master_.reset();
  cluster_.reset();
}

uint32_t WriteTestCluster::newFile(const std::string& name, const ChunkLayout& layout) {
  auto entry = core().namespaceModel.mknod(rootIdentity(), NamespaceModel::kRootInode, name, 'f',
                                           0666, 0, 0);
  EXPECT_TRUE(entry.ok()) << name;
  core().chunkModel.setLayout(entry.value.inode, layout);
  return entry.value.inode;
}

uint64_t WriteTestCluster::fileLength(uint32_t inode) {
  return core().namespaceModel.getattr(inode).value.length;
}

// Starts from zeros, so a block that no server stores reads as a hole. Chunks past the file's
// length add nothing.
std::vector<uint8_t> WriteTestCluster::fileData(uint32_t inode) {
  std::vector<uint8_t> data(fileLength(inode), 0);
  const ChunkStore& store = core().chunkServers.store();
  const uint64_t blocksPerChunk = chunkSize() / kChunkBlockSize;
  for (const auto& [chunkIndex, chunk] : core().chunkModel.chunksOf(inode)) {
    const uint32_t k = chunk.layout.stripeWidth();
    for (uint64_t b = 0; b < blocksPerChunk; ++b) {
      const uint64_t fileOffset = chunkIndex * chunkSize() + b * kChunkBlockSize;
      if (fileOffset >= data.size()) {
        break;
      }
      // Striped data goes round the k data parts block by block: with k = 3, block 7 of the chunk
      // is block 2 of data part 1, on servers[1]. With k = 1 only the first copy is read.
      const ChunkPart part = k == 1 ? ChunkPart::standard() : ChunkPart::erasureData(k, b % k);
      const int server = chunk.servers[k == 1 ? 0 : b % k];
      auto block = store.block(ChunkPartKey{server, chunk.chunkId, part},
                               static_cast<uint32_t>(k == 1 ? b : b / k));
      if (block != nullptr) {
        // The last block is cut at the file length: a 5000-byte file copies 5000 bytes of its
        // block 0.
        const size_t n = std::min<size_t>(kChunkBlockSize, data.size() - fileOffset);
        std::copy_n(block->data.begin(), n, data.begin() + fileOffset);
      }
    }
  }
  return data;
}

std::vector<std::string> WriteTestCluster::parityProblems(uint32_t inode) {
  std::vector<std::string> problems;
  const ChunkStore& store = core().chunkServers.store();
  for (const auto& [chunkIndex, chunk] : core().chunkModel.chunksOf(inode)) {
    ParityCheck check = core().chunkServers.verifyParity(chunk.chunkId);
    problems.insert(problems.end(), check.problems.begin(), check.problems.end());
    const std::vector<ChunkPart> parts = chunk.layout.parts();
    // A parity part that was never written is reported by its zero length; servers[i] holds
    // parts[i], so both share the index.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].isErasureParity() &&
          store.length(ChunkPartKey{chunk.servers[i], chunk.chunkId, parts[i]}) == 0) {
        problems.push_back("chunk " + std::to_string(chunk.chunkId) + ": " + parts[i].toString() +
                           " holds nothing");
      }
    }
  }
  return problems;
}

// The returned reference points into gConfiguration and dangles once another configuration is
// installed.
Configuration& installConfiguration(const std::vector<std::string>& arguments) {
  ensureAprInitialized();
  std::vector<std::string> args{"lyr-client", "-H", "127.0.0.1", "-p", "secret"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back("/mnt/lyr");
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  UnixConfigurationProvider provider;
  gConfiguration = provider.parse(static_cast<int>(argv.size()), argv.data());
  return *gConfiguration;
}

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) {
    // Each byte takes the low 8 bits of one generator output, so equal seeds give equal bytes, and
    // a shorter result is a prefix of a longer one.
    byte = static_cast<uint8_t>(engine());
  }
  return bytes;
}

}  // namespace lyr::test
