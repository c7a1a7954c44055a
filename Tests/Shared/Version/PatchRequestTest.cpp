/*
 * Pins the wire text of a version request and the reading of its reply. FormRequestXml turns a
 * component list into XML, and HttpPostCallback joins the received chunks into one reply. A
 * VersionHttpReport is built with the components asked for, parses the reply text, and then
 * GetReply fills a map keyed by component. The parse result has to be checked before GetReply is
 * used, which is the order the table test follows.
 */
#include "Shared/Version/PatchRequest.h"

#include "Support/PatchComponents.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace Version;

using TestSupport::SetupComponents;

TEST(PatchRequest, RequestTextIsExact)
{
    EXPECT_EQ(FormRequestXml("Vex", {}), "<version program=\"Vex\"></version>");
    // The comparison is on the whole text, so attribute order, the space before "/>" and the order
    // of the records all count. An empty list still gives an opening and a closing tag, not a
    // self-closed one.
    EXPECT_EQ(FormRequestXml("Vex", SetupComponents()),
              "<version program=\"Vex\"><record program=\"Gtal\" component=\"Mac\" version=\"1\" />"
              "<record program=\"XQ7K\" component=\"Mac\" version=\"1\" /></version>");
}

TEST(PatchRequest, AttributeValuesAreEscapedAndNotCut)
{
    ComponentList list;
    std::string longVersion(3000, '7');
    // The apostrophe in the version stays as it is, because the attributes are delimited by double
    // quotes. The third argument is the path, which the request leaves out.
    list.emplace_back("a&b", "<\">", "", "1&\"<>'2");
    list.emplace_back("Tool", "Mac", "", longVersion.c_str());
    Corvenal::string xml = FormRequestXml("Vex", list);
    EXPECT_NE(xml.find("program=\"a&amp;b\" component=\"&lt;&quot;&gt;\" version=\"1&amp;&quot;&lt;&gt;'2\" />"),
              Corvenal::string::npos);
    EXPECT_NE(xml.find(("version=\"" + longVersion + "\" />").c_str()), Corvenal::string::npos);
    // The reply reader (expat) reads the request back as well-formed XML.
    VersionHttpReport report(list);
    // A request uses the same record, program and component names as a reply, so it can be fed to
    // the reply parser. This catches an escaping mistake that the two text searches would miss.
    EXPECT_TRUE(report.ParseHttpPostResponse(xml));
}

TEST(PatchRequest, ReplyCases)
{
    const std::string bigText(5000, 'x');
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
        // Looked at only when parsed is true. An empty map means that the text was good XML but
        // held no record that was both usable and asked for.
        std::map<std::string, std::string> replies; // "PROD/COMP" -> text
    };
    const Case cases[] = {
        {"both records",
         "<version program=\"Vex\"><record program=\"XQ7K\" component=\"Mac\">a;b;c;7</record>"
         "<record program=\"Gtal\" component=\"Mac\">g</record></version>",
         true,
         {{"XQ7K/Mac", "a;b;c;7"}, {"Gtal/Mac", "g"}}},
        {"component before program is ignored",
         "<version><record component=\"Mac\" program=\"XQ7K\">t</record></version>", true, {}},
        {"several lines keep the last",
         "<version><record program=\"XQ7K\" component=\"Mac\">\nfirst\nsecond\n</record></version>", true,
         {{"XQ7K/Mac", "second"}}},
        {"first of two records wins",
         "<version><record program=\"XQ7K\" component=\"Mac\">one</record>"
         "<record program=\"XQ7K\" component=\"Mac\">two</record></version>",
         true,
         {{"XQ7K/Mac", "one"}}},
        {"empty record gives an empty entry", "<version><record program=\"XQ7K\" component=\"Mac\"/></version>", true,
         {{"XQ7K/Mac", ""}}},
        {"records count at any depth, other elements do not",
         "<a><b><record program=\"Gtal\" component=\"Mac\"><i>deep</i></record></b>"
         "<entry program=\"XQ7K\" component=\"Mac\">no</entry></a>",
         true,
         {{"Gtal/Mac", "deep"}}},
        {"records not asked for are ignored",
         "<version><record program=\"Tool\" component=\"Mac\">t</record></version>", true, {}},
        {"a long record is not cut",
         "<version><record program=\"XQ7K\" component=\"Mac\">" + bigText + "</record></version>", true,
         {{"XQ7K/Mac", bigText}}},
        {"malformed", "<version><record program=\"XQ7K\" component=\"Mac\">open", false, {}},
        {"not XML at all", "404 page not found", false, {}},
        {"external entities are not loaded",
         "<!DOCTYPE version [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<version><record program=\"XQ7K\" component=\"Mac\">&x;</record></version>",
         true,
         {{"XQ7K/Mac", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh report for each case, since the first record for a component wins and results
        // left from one case could hide those of the next.
        VersionHttpReport report(SetupComponents());
        bool parsed = report.ParseHttpPostResponse(Corvenal::string(c.text.c_str(), c.text.size()));
        EXPECT_EQ(parsed, c.parsed);
        // What a report holds after a failed parse is not pinned here, so GetReply is called only
        // after a success.
        if (!c.parsed)
            continue;
        Reply reply;
        // No expected map contains "Old/One", so this entry makes every parsed case also check
        // that GetReply drops what the map held before.
        reply.emplace(Component("Old", "One", "", ""), "replaced");
        report.GetReply(reply);
        // Flattened to "product/component" keys so that the whole result is compared at once, and
        // an extra or a lost entry fails as well.
        std::map<std::string, std::string> got;
        for (const auto& [component, text] : reply)
            got[std::string(component.m_product.AsString().c_str()) + "/" + component.m_component.AsString().c_str()] =
                text.c_str();
        EXPECT_EQ(got, c.replies);
    }
}

TEST(PatchRequest, EntityExpansionIsBounded)
{
    std::string doc = "<!DOCTYPE v [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    const char* prev = "a";
    std::string names[9] = {"b", "c", "d", "e", "f", "g", "h", "i", "j"};
    // The loop variable must be a reference: prev keeps a pointer into the array element for the
    // next round, and a copy would be gone by then.
    for (auto& n : names) {
        doc += "<!ENTITY " + n + " \"";
        // Each entity names the one before it ten times. With nine levels, b stands for 10 copies
        // of a, c for 100 and j for 1,000,000,000, so a document of under a kilobyte would grow to
        // gigabytes if it were expanded in full.
        for (int i = 0; i < 10; ++i)
            doc += std::string("&") + prev + ";";
        doc += "\">";
        prev = n.c_str();
    }
    doc += "]><version><record program=\"XQ7K\" component=\"Mac\">&j;</record></version>";
    VersionHttpReport report(SetupComponents());
    EXPECT_FALSE(report.ParseHttpPostResponse(Corvenal::string(doc.c_str(), doc.size())));
}

TEST(PatchRequest, CallbackCollectsTheReplyAndRefusesTooMuch)
{
    HttpPostCallback cb("<x/>", 4096);
    EXPECT_STREQ(cb.GetPostData(), "<x/>");
    EXPECT_TRUE(cb.ShouldBlock());
    EXPECT_EQ(cb.GetTimeout(), 15000u);
    EXPECT_TRUE(cb.ReceivedData("ab", 2));
    EXPECT_TRUE(cb.ReceivedData("c", 1));
    EXPECT_EQ(cb.GetReply(), "abc");
    EXPECT_EQ(cb.GetReplyLength(), 3);
    // Besides emptying the reply, this puts the running total back to zero. Without it the three
    // bytes above would count, and the block of k_maxReply bytes below would go over the limit.
    cb.ResetHTTPData();
    EXPECT_EQ(cb.GetReply(), "");
    EXPECT_EQ(cb.GetReplyLength(), 0);
    std::string big(HttpPostCallback::k_maxReply, 'x');
    EXPECT_TRUE(cb.ReceivedData(big.data(), static_cast<int>(big.size())));
    // The limit is inclusive and applies to the total, not to one chunk: exactly k_maxReply bytes
    // are taken, and a single byte more is refused.
    EXPECT_FALSE(cb.ReceivedData("y", 1));
}
