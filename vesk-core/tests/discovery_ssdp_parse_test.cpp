#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/ssdp_parse.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

using namespace vesk::discovery;

// The size catches a changed or lost byte in the middle, which the checks of the start and the end
// would miss.
TEST(SsdpSearch, MessageIsExactly121Bytes) {
  EXPECT_EQ(kSsdpSearch.size(), 121u);
  EXPECT_TRUE(kSsdpSearch.starts_with("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\n"));
  EXPECT_TRUE(kSsdpSearch.ends_with("ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n"));
}

TEST(SsdpHeaders, NamesAreTrimmedAndLowerCasedAndLaterLinesWin) {
  const std::vector<std::string> lines{"NT: first",
                                       "Nt:second ",
                                       "  USN \t:  uuid:Abc  ",
                                       "no colon here",
                                       ":empty name",
                                       "Location:",
                                       "DevName.bambu.com: Ünïcode Name\xC2\xA0",
                                       "X-\xC3\x84: v"};
  const auto h = parse_ssdp_headers(lines);
  EXPECT_EQ(h.at("nt"), "second");
  EXPECT_EQ(h.at("usn"), "uuid:Abc");
  EXPECT_EQ(h.at(""), "empty name");
  EXPECT_EQ(h.at("location"), "");
  EXPECT_EQ(h.at("devname.bambu.com"), "Ünïcode Name");  // NBSP is white space too
  EXPECT_EQ(h.count("x-\xC3\x84"), 1u);                  // only ASCII letters are lower-cased
  EXPECT_EQ(h.size(), 6u);
}

TEST(SsdpLines, SplitAtCrLfThenLf) {
  // Splitting at CRLF first gives a, b LF c and two empty parts; splitting those at LF gives the
  // five lines. The empty parts at the end are kept.
  EXPECT_EQ(split_ssdp_lines("a\r\nb\nc\r\n\r\n"), (std::vector<std::string>{"a", "b", "c", "", ""}));
  // A CR that isn't directly followed by LF is ordinary text, so the first of the two CRs stays at
  // the end of its line.
  EXPECT_EQ(split_ssdp_lines("a\rb\r\r\nc"), (std::vector<std::string>{"a\rb\r", "c"}));
  // Empty input gives one empty line, not an empty list.
  EXPECT_EQ(split_ssdp_lines(""), (std::vector<std::string>{""}));
}

TEST(SsdpIpv4, OnlyPlainDottedDecimal) {
  for (const char* ok : {"192.168.1.50", "0.0.0.0", "255.255.255.255", "10.0.10.1"}) {
    EXPECT_TRUE(is_dotted_ipv4(ok)) << ok;
  }
  for (const char* bad : {"192.168.1.050", "192.168.01.5", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4",
                          "http://192.168.1.50", "192.168.1.50:80", "printer.local", "", "1..2.3", "1.2.3.",
                          "1234.1.1.1", "1.2.3.-4", "0x1.2.3.4", "١.2.3.4"}) {
    EXPECT_FALSE(is_dotted_ipv4(bad)) << bad;
  }
}

TEST(SsdpModels, TableIsExact) {
  // The codes are compared whole and with their case, so c12 finds nothing although C12 does.
  EXPECT_EQ(bambu_model_name("C12"), "Bambu Lab P1S");
  EXPECT_EQ(bambu_model_name("O1C2"), "Bambu Lab H2C");
  EXPECT_EQ(bambu_model_name("3DPrinter-X1-Carbon"), "Bambu Lab X1 Carbon");
  EXPECT_EQ(bambu_model_name("N2S"), "Bambu Lab A1");
  EXPECT_FALSE(bambu_model_name("01D").has_value());  // digit zero, not the letter O
  EXPECT_FALSE(bambu_model_name("c12").has_value());
  EXPECT_FALSE(bambu_model_name("").has_value());
}

TEST(SsdpDatagram, Table) {
  struct Case {
    const char* what;
    std::string datagram;
    std::optional<SsdpFind> want;
  };
  const std::string answer_head = "HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\n";
  const std::vector<Case> cases{
      {"answer with every header",
       answer_head + "USN: 01S00C123456789\r\nLocation: 192.168.1.50\r\nDevModel.bambu.com: C12\r\n"
                     "DevName.bambu.com: Workshop\r\n\r\n",
       SsdpFind{"01S00C123456789", "192.168.1.50", "Bambu Lab P1S", "Workshop"}},
      {"no device name", answer_head + "USN: S1\r\nLocation: 192.168.1.50\r\nDevModel.bambu.com: C12\r\n\r\n",
       SsdpFind{"S1", "192.168.1.50", "Bambu Lab P1S", std::nullopt}},
      {"unknown model, empty name",
       answer_head + "USN: S1\r\nLocation: 192.168.1.50\r\nDevModel.bambu.com: Z9\r\nDevName.bambu.com:  \r\n\r\n",
       SsdpFind{"S1", "192.168.1.50", std::nullopt, std::nullopt}},
      {"model code with white space around it",
       answer_head + "USN: S1\r\nLocation: 10.0.0.2\r\nDevModel.bambu.com:\t N1 \r\n",
       SsdpFind{"S1", "10.0.0.2", "Bambu Lab A1 mini", std::nullopt}},
      {"NOTIFY with NT",
       "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1990\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S2\r\n"
       "Location: 10.1.2.3\r\n\r\n",
       SsdpFind{"S2", "10.1.2.3", std::nullopt, std::nullopt}},
      {"NOTIFY for another device type",
       "NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: S2\r\nLocation: 10.1.2.3\r\n\r\n",
       std::nullopt},
      {"NT without the type wins over an ST with it",
       "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nST: urn:bambulab-com:device:3dprinter:1\r\nUSN: S2\r\n"
       "Location: 10.1.2.3\r\n",
       std::nullopt},
      {"type text is case-sensitive",
       "HTTP/1.1 200 OK\r\nST: urn:BambuLab-com:device:3dprinter:1\r\nUSN: S\r\nLocation: 1.2.3.4\r\n", std::nullopt},
      {"404 answer",
       "HTTP/1.1 404 Not Found\r\nST: urn:bambulab-com:device:3dprinter:1\r\nUSN: S\r\nLocation: 1.2.3.4\r\n",
       std::nullopt},
      {"HTTP/1.0 answer",
       "HTTP/1.0 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\nUSN: S\r\nLocation: 1.2.3.4\r\n", std::nullopt},
      {"start line after white space",
       "  \tNOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S\r\nLocation: 1.2.3.4\r\n",
       SsdpFind{"S", "1.2.3.4", std::nullopt, std::nullopt}},
      {"no NT and no ST", "HTTP/1.1 200 OK\r\nUSN: S\r\nLocation: 1.2.3.4\r\n", std::nullopt},
      {"missing USN", answer_head + "Location: 192.168.1.50\r\n", std::nullopt},
      {"blank USN", answer_head + "USN:   \r\nLocation: 192.168.1.50\r\n", std::nullopt},
      {"missing Location", answer_head + "USN: S\r\n", std::nullopt},
      {"Location as a URL", answer_head + "USN: S\r\nLocation: http://192.168.1.50/desc.xml\r\n", std::nullopt},
      {"Location as a host name", answer_head + "USN: S\r\nLocation: printer.local\r\n", std::nullopt},
      {"Location with leading zeros", answer_head + "USN: S\r\nLocation: 192.168.001.50\r\n", std::nullopt},
      {"LF-only lines",
       "HTTP/1.1 200 OK\nST: urn:bambulab-com:device:3dprinter:1\nUSN: S3\nLocation: 192.168.1.7\nDevModel.bambu.com: N7\n\n",
       SsdpFind{"S3", "192.168.1.7", "Bambu Lab P2S", std::nullopt}},
      {"mixed-case names, values keep their case",
       "HTTP/1.1 200 OK\r\nsT: urn:bambulab-com:device:3dprinter:1\r\nuSn: AbC\r\nLOCATION: 1.2.3.4\r\n"
       "DEVNAME.BAMBU.COM: MiXeD\r\n",
       SsdpFind{"AbC", "1.2.3.4", std::nullopt, "MiXeD"}},
      {"later line wins", answer_head + "USN: old\r\nLocation: 1.1.1.1\r\nusn: new\r\nlocation: 2.2.2.2\r\n",
       SsdpFind{"new", "2.2.2.2", std::nullopt, std::nullopt}},
      {"later bad Location wins over a good one", answer_head + "USN: S\r\nLocation: 1.1.1.1\r\nLocation: nope\r\n",
       std::nullopt},
      {"invalid UTF-8 in the name is replaced",
       answer_head + "USN: S\r\nLocation: 1.1.1.1\r\nDevName.bambu.com: A\xff"
                     "B\r\n",
       SsdpFind{"S", "1.1.1.1", std::nullopt,
                "A\xEF\xBF\xBD"
                "B"}},
      {"empty datagram", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ssdp_datagram(c.datagram), c.want) << c.what;
  }
}

TEST(DiscoveryText, Trim) {
  EXPECT_EQ(vesk::text::trim_white_space(" \t\r\n\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85"), "x y");
  EXPECT_EQ(vesk::text::trim_white_space("\xE2\x80\x8B"
                                         "x"),
            "\xE2\x80\x8B"
            "x");  // zero width space is not white space
  EXPECT_EQ(vesk::text::trim_white_space("   "), "");
  EXPECT_EQ(vesk::text::trim_white_space_start("  a "), "a ");
  EXPECT_EQ(vesk::text::ascii_lower("AbC\xC3\x84"), "abc\xC3\x84");
}
