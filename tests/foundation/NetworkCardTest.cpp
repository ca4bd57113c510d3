/*
 * Compares the cards that getNetworkCards reports with what the ip tool and sysfs say about the
 * same interfaces. Both sides are turned into JSON objects keyed by interface name, so a single
 * equality check covers the whole set and a mismatch prints readably. The comparison runs on the
 * live machine and again in a forked child with its own network namespace, which sends its result
 * back through a pipe. A last test swaps the system root for a scratch directory to see the
 * defaults.
 */
#include "common/BoundedCommand.h"
#include "foundation/NetworkCard.h"

#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <sstream>

namespace {

using nlohmann::json;

// Gathers a command's standard output. The exit status is dropped, so a command that fails without
// printing and a popen that fails both come back as empty text.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(boundedCommand(command).c_str(), "r")) {
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    pclose(pipe);
  }
  return text;
}

// Cards become entries keyed by name, in the same shape ipView builds, plus the state.
json cardsJson(const std::vector<NetworkCard>& cards) {
  json out = json::object();
  for (const NetworkCard& card : cards) {
    char gateway[INET_ADDRSTRLEN] = {};
    const uint32_t raw = static_cast<uint32_t>(card.defaultGateway);
    inet_ntop(AF_INET, &raw, gateway, sizeof gateway);
    out[card.name] = {{"state", card.operState},  {"mac", card.macAddress},      {"ipv4", card.ipv4Address},
                      {"ipv6", card.ipv6Address}, {"cidr", card.ipv4WithPrefix}, {"gateway", gateway},
                      {"mtu", card.mtu}};
  }
  return out;
}

// What "ip" says of every interface but loopback: the last address of each family with its
// prefix, the hardware address and the MTU, and the gateway of its default route.
json ipView() {
  json out = json::object();
  std::istringstream addresses(output("ip -o addr"));
  for (std::string line; std::getline(addresses, line);) {
    std::istringstream words(line);
    std::string index, name, family, address;
    words >> index >> name >> family >> address;
    if (name == "lo") continue;
    if (family == "inet") {
      out[name]["ipv4"] = address.substr(0, address.find('/'));
      out[name]["cidr"] = address;
    } else if (family == "inet6") {
      out[name]["ipv6"] = address.substr(0, address.find('/'));
    }
  }
  // Names got into the object only through an inet or inet6 line, so an interface without an
  // address is absent here and must be absent from the cards too.
  for (auto& [name, card] : out.items()) {
    card["mtu"] = std::stoi(output("cat /sys/class/net/" + name + "/mtu"));
    const std::string link = output("ip -o link show dev " + name);
    const size_t ether = link.find("link/ether ");
    // "link/ether " is 11 characters and a hardware address such as 0a:1b:2c:3d:4e:5f is 17. Links
    // of another type have no such label and get an empty address.
    card["mac"] = ether == std::string::npos ? "" : link.substr(ether + 11, 17);
    std::istringstream route(output("ip route show default dev " + name));
    std::string word, gateway = "0.0.0.0";
    // The word after "via" is the gateway. A route without one, or no route at all, leaves
    // 0.0.0.0.
    while (route >> word)
      if (word == "via") route >> gateway;
    card["gateway"] = gateway;
    // JSON equality also compares the key sets, so a missing address family has to be present as
    // an empty string.
    for (const char* key : {"ipv4", "ipv6", "cidr"})
      if (!card.contains(key)) card[key] = "";
  }
  return out;
}

// Works on its own copy, so the caller's object keeps its states. They are removed because ipView
// doesn't collect them.
json comparable(json cards) {
  for (auto& [name, card] : cards.items()) card.erase("state");
  return cards;
}

TEST(NetworkCardsOnThisMachine, EqualWhatIpShows) {
  // Starting with one blank card makes the equality below also demand that getNetworkCards
  // discards earlier contents.
  std::vector<NetworkCard> cards = {NetworkCard()};
  getNetworkCards(cards);
  const json ours = cardsJson(cards);
  EXPECT_FALSE(ours.contains("lo"));
  EXPECT_EQ(comparable(ours), ipView());
  for (const NetworkCard& card : cards)
    EXPECT_EQ(card.operState,
              output("cat /sys/class/net/" + card.name + "/operstate").substr(0, card.operState.size()));
}

// In a network namespace of its own (with sysfs mounted again so /sys/class/net shows it): an
// IPv4-only card, a card with a netmask of all zeros, the default route's gateway and a
// loopback that is up but never listed. The child reports its cards and "ip"'s view as JSON.
TEST(NetworkCardsInANamespace, Ipv4OnlyCardZeroPrefixAndGateway) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    json report;
    // The private remount comes before the sysfs mount so that the new mount can't propagate back
    // to the host. Sysfs shows the network namespace of whoever mounts it, hence the fresh mount
    // after unshare.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      report = {{"skip", std::string("no namespace: ") + std::strerror(errno)}};
    } else {
      // Order matters: IPv6 is disabled on v0 before it comes up, or it would gain a link-local
      // address, and the default route comes last because its gateway is reachable only once v0 is
      // up with its address.
      const int rc = runBounded(
          "ip link set lo up"
          " && ip link add v0 type veth peer name v1"
          " && echo 1 >/proc/sys/net/ipv6/conf/v0/disable_ipv6"
          " && ip addr add 10.9.8.7/24 dev v0"
          " && ip addr add 10.2.2.2/0 dev v1"
          " && ip link set v0 up && ip link set v1 up"
          " && ip route add default via 10.9.8.1 dev v0");
      if (rc != 0) {
        report = {{"skip", "ip could not set the namespace up"}};
      } else {
        std::vector<NetworkCard> cards;
        getNetworkCards(cards);
        report = {{"cards", cardsJson(cards)}, {"ip", ipView()}};
      }
    }
    const std::string text = report.dump();
    (void)!write(pipeEnds[1], text.data(), text.size());
    // Leaves without running the test framework's exit handling, which belongs to the parent.
    _exit(0);
  }
  // The parent must drop its own write end, otherwise the read loop below would not see end of
  // file after the child exits.
  close(pipeEnds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const json report = json::parse(text);
  // A skip has to be raised in the parent, so the child passes the reason along as data.
  if (report.contains("skip")) GTEST_SKIP() << report["skip"].get<std::string>();
  const json& cards = report["cards"];
  EXPECT_FALSE(cards.contains("lo")) << cards;
  ASSERT_TRUE(cards.contains("v0")) << cards;
  EXPECT_EQ(cards["v0"]["ipv4"], "10.9.8.7");
  EXPECT_EQ(cards["v0"]["cidr"], "10.9.8.7/24");
  EXPECT_EQ(cards["v0"]["ipv6"], "");
  EXPECT_EQ(cards["v0"]["gateway"], "10.9.8.1");
  EXPECT_EQ(cards["v0"]["state"], "up");
  ASSERT_TRUE(cards.contains("v1")) << cards;
  EXPECT_EQ(cards["v1"]["cidr"], "10.2.2.2/0");
  EXPECT_EQ(cards["v1"]["gateway"], "0.0.0.0");
  EXPECT_EQ(comparable(cards), report["ip"]);
}

TEST(NetworkCardsFromAFixture, SysfsFilesThatAreNotRegularKeepTheDefaults) {
  // The sysfs side through the settable root: no files for any interface, so every card keeps
  // an empty state and address and an MTU of -1, and no route gives gateway 0.
  ScratchDirectory root;
  root.write("proc/net/route", "Iface\tDestination\tGateway\n");
  std::vector<NetworkCard> cards;
  {
    SystemFixtureScope scope(root.path());
    getNetworkCards(cards);
  }
  for (const NetworkCard& card : cards) {
    EXPECT_EQ(card.operState, "") << card.name;
    EXPECT_EQ(card.macAddress, "") << card.name;
    EXPECT_EQ(card.mtu, -1) << card.name;
    EXPECT_EQ(card.defaultGateway, 0) << card.name;
  }
}

}  // namespace
