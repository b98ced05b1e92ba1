// The geo-data tool, run as a process: text lists in, files the reader accepts out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proxy/geo/geo_file.h"

namespace fs = std::filesystem;
using namespace velkin::proxy::geo;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velkin-geodata-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

int RunTool(const std::string& args) { return std::system((std::string(GEODATA_TOOL) + " " + args + " 2>/dev/null").c_str()); }

TEST(GeodataTool, BuildsFilesTheReaderRoutesWith) {
  TempDir t;
  std::string cn = t.write("cn.txt", "# comment\nexample.cn\nfull:www.exact.cn\nkeyword:taobao\nregexp:^a+$\n\n");
  std::string ipcsv = t.write("cn.csv", "1.0.1.0,1.0.3.255,CN\n\"1.2.3.0\",\"1.2.3.255\"\n10.1.0.0/16\n2001:db8::,2001:db8::ffff\n");
  ASSERT_EQ(RunTool("site " + (t.path / "geosite.dat").string() + " cn=" + cn), 0);
  ASSERT_EQ(RunTool("ip " + (t.path / "geoip.dat").string() + " cn=" + ipcsv), 0);
  auto g = DatGeoData::Load(t.path.string());
  ASSERT_TRUE(g.ok()) << velkin::base::Text(g.error());
  auto sites = (*g)->sites("CN");
  ASSERT_TRUE(sites.ok());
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

TEST(GeodataTool, BadLinesFail) {
  TempDir t;
  for (const char* bad : {"1.2.3.4,1.2.3.0\n", "300.1.1.1/8\n", "1.2.3.0/33\n", "::1,1.2.3.4\n"}) {
    std::string f = t.write("bad.csv", bad);
    EXPECT_NE(RunTool("ip " + (t.path / "out.dat").string() + " x=" + f), 0) << bad;
  }
  EXPECT_FALSE(fs::exists(t.path / "out.dat"));
  EXPECT_NE(RunTool("site " + (t.path / "out.dat").string() + " x=" + (t.path / "missing").string()), 0);
}

}  // namespace
