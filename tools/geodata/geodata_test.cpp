// The geo-data tool, run as a process: text lists in, files the reader accepts out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proxy/geo/geo_file.h"

namespace fs = std::filesystem;
using namespace velkin::proxy::geo;

namespace {

// Runs the tool on small lists written to a temporary directory, then loads its output with
// DatGeoData and compares the entries. RunTool gives the run's status and ToolOutput its printed
// text. Each test owns a TempDir, which has to outlive the runs and loads that use its files.
struct TempDir {
  // The name depends on the process id alone, so tests in one process reuse the same directory in
  // turn, and the destructor must empty it between them.
  fs::path path = fs::temp_directory_path() / ("velkin-geodata-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool opens the file.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// std::system returns a wait status, not the plain exit code, so callers only compare it with
// zero.
int RunTool(const std::string& args) { return std::system((std::string(GEODATA_TOOL) + " " + args + " 2>/dev/null").c_str()); }

std::string ToolOutput(const std::string& args) {
  std::string out;
  FILE* p = ::popen((std::string(GEODATA_TOOL) + " " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  // fread adds no terminator, so just the n bytes read are appended; zero ends the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(GeodataTool, BuildsFilesTheReaderRoutesWith) {
  TempDir t;
  std::string cn = t.write("cn.txt", "# comment\nexample.cn\nfull:www.exact.cn\nkeyword:taobao\nregexp:^a+$\n\n");
  // Four accepted shapes: a pair with an extra column, a quoted pair, a CIDR block and an IPv6
  // pair. The last spans 16 free bits and so becomes one /112.
  std::string ipcsv = t.write("cn.csv", "1.0.1.0,1.0.3.255,CN\n\"1.2.3.0\",\"1.2.3.255\"\n10.1.0.0/16\n2001:db8::,2001:db8::ffff\n");
  ASSERT_EQ(RunTool("site " + (t.path / "geosite.dat").string() + " cn=" + cn), 0);
  ASSERT_EQ(RunTool("ip " + (t.path / "geoip.dat").string() + " cn=" + ipcsv), 0);
  auto g = DatGeoData::Load(t.path.string());
  ASSERT_TRUE(g.ok()) << velkin::base::Text(g.error());
  // Looked up in upper case here and in lower case for the addresses: the case of the name does
  // not matter.
  auto sites = (*g)->sites("CN");
  ASSERT_TRUE(sites.ok());
  // The regexp line is accepted by the tool but is not among the entries the reader returns.
  EXPECT_EQ(*sites, (std::vector<std::string>{"domain:example.cn", "full:www.exact.cn", "keyword:taobao"}));
  auto ips = (*g)->ips("cn");
  ASSERT_TRUE(ips.ok());
  // 1.0.1.0-1.0.3.255 is not one block: it splits into /24 and /23.
  EXPECT_EQ(*ips, (std::vector<std::string>{"1.0.1.0/24", "1.0.2.0/23", "1.2.3.0/24", "10.1.0.0/16",
                                            "2001:db8::/112"}));
  auto priv = (*g)->ips("private");
  ASSERT_TRUE(priv.ok());
  EXPECT_NE(std::find(priv->begin(), priv->end(), "192.168.0.0/16"), priv->end());
}

TEST(GeodataTool, FormatsAndSameNamesAddToOneList) {
  TempDir t;
  std::string psl = t.write("psl.dat", "// ===BEGIN ICANN DOMAINS===\ncn\nde\n// ===END ICANN DOMAINS===\n");
  std::string extra = t.write("extra.txt", "full:www.example.com\n");
  // The second rule carries an option, so it does not cover the whole domain and only ads.example
  // is kept.
  std::string ads = t.write("ads.txt", "[Adblock Plus 2.0]\n||ads.example^\n||x.example^$image\n");
  // A colon after a word that is no format is part of the file name.
  std::string odd = t.write("odd:name.txt", "keyword:odd\n");
  ASSERT_EQ(RunTool("site " + (t.path / "geosite.dat").string() + " cn=psl:" + psl + " CN=" + extra +
                    " category-ads-all=adblock:" + ads + " odd=" + odd),
            0);
  std::string v4 = t.write("v4.csv", "1.0.0.0,1.0.0.255,AU\n1.0.1.0,1.0.1.255,CN\n");
  // The first 32 bits are the same at both ends and the other 96 run from all zeros to all ones,
  // which makes one /32.
  std::string v6 = t.write("v6.csv", "2001:250::,2001:250:ffff:ffff:ffff:ffff:ffff:ffff,CN\n");
  // v4.csv is read twice, and each time only the rows with the wanted code are taken.
  ASSERT_EQ(RunTool("ip " + (t.path / "geoip.dat").string() + " cn=country:" + v4 + " cn=country:" + v6 +
                    " au=country:" + v4),
            0);
  auto g = DatGeoData::Load(t.path.string());
  ASSERT_TRUE(g.ok()) << velkin::base::Text(g.error());
  EXPECT_EQ(*(*g)->sites("cn"), (std::vector<std::string>{"domain:cn", "full:www.example.com"}));
  EXPECT_EQ(*(*g)->sites("category-ads-all"), (std::vector<std::string>{"domain:ads.example"}));
  EXPECT_EQ(*(*g)->sites("odd"), (std::vector<std::string>{"keyword:odd"}));
  EXPECT_EQ(*(*g)->ips("cn"), (std::vector<std::string>{"1.0.1.0/24", "2001:250::/32"}));
  EXPECT_EQ(*(*g)->ips("au"), (std::vector<std::string>{"1.0.0.0/24"}));
  EXPECT_TRUE((*g)->ips("private").ok());
  // Lists print in the order their names first appear; CN counts 2 because the psl and the plain
  // source were joined.
  EXPECT_EQ(ToolOutput("count site " + (t.path / "geosite.dat").string()),
            "geosite CN 2\ngeosite CATEGORY-ADS-ALL 1\ngeosite ODD 1\n");

  // A source with nothing usable for its format fails the run.
  std::string noRules = t.write("none.txt", "! nothing\n");
  EXPECT_NE(RunTool("site " + (t.path / "x.dat").string() + " ads=adblock:" + noRules), 0);
  // The suffix file has entries for cn and de only, so country fr finds nothing.
  EXPECT_NE(RunTool("site " + (t.path / "x.dat").string() + " fr=psl:" + psl), 0);
  EXPECT_FALSE(fs::exists(t.path / "x.dat"));
}

TEST(GeodataTool, BadLinesFail) {
  TempDir t;
  // In turn: the last address is before the first, an octet is above 255, a prefix is above 32,
  // and the two ends are of different address families.
  for (const char* bad : {"1.2.3.4,1.2.3.0\n", "300.1.1.1/8\n", "1.2.3.0/33\n", "::1,1.2.3.4\n"}) {
    std::string f = t.write("bad.csv", bad);
    EXPECT_NE(RunTool("ip " + (t.path / "out.dat").string() + " x=" + f), 0) << bad;
  }
  EXPECT_FALSE(fs::exists(t.path / "out.dat"));
  EXPECT_NE(RunTool("site " + (t.path / "out.dat").string() + " x=" + (t.path / "missing").string()), 0);
}

}  // namespace
