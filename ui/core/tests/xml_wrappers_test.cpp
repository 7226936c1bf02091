// The XML wrappers over pugixml: loading, lookups (attributes selected by
// XPath included), edits, and a node that outlives its document wrapper.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_root.h"
#include "ui/core/xml_wrappers.h"

namespace {

// Shared by several tests. The second Guid has a Tab that is not a number, which the wrappers hand
// back as plain text, and Class mixes text with a child element.
constexpr char16_t kDoc[] =
    u"<TabDefinitions><Guids><Guid SettingGuid=\"{A}\" Tab=\"3\"/><Guid SettingGuid=\"{B}\" Tab=\"x\"/></Guids>"
    u"<Classes><Class ModuleClass=\"1\">text<b>more</b></Class></Classes></TabDefinitions>";

TEST(XmlWrappers, LookupsAnswerEmptyOnMissingPartsAndEmptyWrappers) {
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadText(kDoc));
  CXmlNodeWrapper root = doc.RootNode();
  ASSERT_TRUE(root.HasNode());
  EXPECT_EQ(root.BaseName(), u"TabDefinitions");

  CXmlNodeWrapper guid = root.SelectFirst(u"//Guids/Guid[@SettingGuid=\"{A}\"]");
  ASSERT_TRUE(guid.HasNode());
  EXPECT_EQ(guid.GetAttributeText(u"Tab"), u"3");
  EXPECT_EQ(guid.GetAttributeText(u"Missing"), u"");
  EXPECT_EQ(guid.AttributeCount(), 2);
  EXPECT_EQ(guid.AttributeNameAt(1), u"Tab");
  // The element has two attributes, so index 5 is out of range and gives empty text rather than an
  // error.
  EXPECT_EQ(guid.AttributeTextAt(5), u"");

  // A wrapper without a node can be used like any other: reads give empty text, empty wrappers or
  // 0, and edits report false. Callers can chain lookups and check once at the end.
  CXmlNodeWrapper none;
  EXPECT_FALSE(none.HasNode());
  EXPECT_EQ(none.GetAttributeText(u"Tab"), u"");
  EXPECT_FALSE(none.SelectFirst(u"//Guid").HasNode());
  EXPECT_EQ(none.SelectAll(u"//Guid").NodeCount(), 0);
  EXPECT_EQ(none.ChildCount(), 0);
  EXPECT_FALSE(none.SetAttributeText(u"a", u"b"));

  // A well-formed query without a match gives an empty wrapper, the same answer as the malformed
  // one below.
  EXPECT_FALSE(root.SelectFirst(u"//Guid[@SettingGuid=\"{C}\"]").HasNode());
  // A malformed expression selects nothing instead of failing.
  EXPECT_FALSE(root.SelectFirst(u"//Guid[").HasNode());
  EXPECT_EQ(root.SelectAll(u"//Guid[").NodeCount(), 0);
}

TEST(XmlWrappers, AnXPathThatSelectsAnAttributeGivesItsText) {
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadText(kDoc));
  // The query ends in an attribute, so the wrapper holds that attribute rather than its element.
  // NodeText then gives the value and BaseName the attribute's name.
  CXmlNodeWrapper tab = doc.RootNode().SelectFirst(u"//Guid[@SettingGuid=\"{A}\"]/@Tab");
  ASSERT_TRUE(tab.HasNode());
  EXPECT_TRUE(tab.IsAttribute());
  EXPECT_EQ(tab.NodeText(), u"3");
  EXPECT_EQ(tab.BaseName(), u"Tab");
  EXPECT_EQ(tab.TypeText(), u"attribute");
  EXPECT_EQ(tab.GetAttributeText(u"Tab"), u"");  // an attribute has no attributes

  CXmlNodeListWrapper all = doc.RootNode().SelectAll(u"//Guid/@Tab");
  ASSERT_EQ(all.NodeCount(), 2);
  EXPECT_EQ(all.NodeAt(1).NodeText(), u"x");
  // The return value counts what was removed. The two checks after it show that only the
  // attributes went and their elements stayed.
  EXPECT_EQ(doc.RootNode().RemoveSelected(u"//Guid/@Tab"), 2);
  EXPECT_FALSE(doc.RootNode().SelectFirst(u"//Guid/@Tab").HasNode());
  EXPECT_TRUE(doc.RootNode().SelectFirst(u"//Guid[@SettingGuid=\"{A}\"]").HasNode());
}

TEST(XmlWrappers, FailedLoadsLeaveTheDocumentUsable) {
  tamrel::test::TempRoot root;
  const auto bad = root.path() / "bad.xml";
  // The tags are crossed on purpose so that parsing fails. The unnamed stream closes with the
  // statement, so the file is complete before it is loaded.
  std::ofstream(bad) << "<a><b></a>";
  CXmlDocumentWrapper doc;
  EXPECT_FALSE(doc.LoadFile(root.path() / "missing.xml"));
  EXPECT_FALSE(doc.LoadFile(bad));
  // After a failed load there is no root at all, not a partly parsed tree. The same wrapper must
  // still accept the good file further down.
  EXPECT_FALSE(doc.RootNode().HasNode());
  EXPECT_FALSE(doc.LoadText(u"<unclosed>"));

  const auto good = root.path() / "good.xml";
  // The blanks on both sides of c become nodes of their own, which makes three children: text, c,
  // text.
  std::ofstream(good) << "<r>  <c/>  </r>";
  ASSERT_TRUE(doc.LoadFile(good));
  EXPECT_EQ(doc.SourceUrl(), good);
  // White space is kept: the blanks are text children.
  EXPECT_EQ(doc.RootNode().ChildCount(), 3);
}

TEST(XmlWrappers, NodeTextCoversDescendantsAndSetNodeTextReplacesThem) {
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadText(kDoc));
  CXmlNodeWrapper cls = doc.RootNode().SelectFirst(u"//Class");
  // The text of the element and of its b child is joined in document order with nothing between
  // them: text and more give textmore.
  EXPECT_EQ(cls.NodeText(), u"textmore");
  EXPECT_EQ(cls.TypeText(), u"element");
  ASSERT_TRUE(cls.SetNodeText(u"only"));
  // Both old children, the text and the b element, are gone and a single text node stands in their
  // place. The attribute is not touched.
  EXPECT_EQ(cls.ChildCount(), 1);
  EXPECT_EQ(cls.XmlText(), u"<Class ModuleClass=\"1\">only</Class>");
}

TEST(XmlWrappers, NumbersAreWrittenInTheCLocaleWhateverTheProcessLocale) {
  // A locale with decimal commas, when this machine has one.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale call may overwrite the storage that the returned
  // pointer refers to.
  const std::string saved = previous ? previous : "C";
  // If the locale is not installed, the call changes nothing and the test goes on in the current
  // one.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadText(u"<r/>"));
  CXmlNodeWrapper r = doc.RootNode();
  // Formatting that followed the process locale would write 2,500000 here. The expected form has a
  // point and six decimals.
  EXPECT_TRUE(r.SetAttributeText(u"d", 2.5));
  EXPECT_TRUE(r.SetAttributeText(u"f", 0.25f));
  // The explicit integer types here and on the next line pick the overloads for 32 and 16 bits.
  EXPECT_TRUE(r.SetAttributeText(u"l", std::int32_t{-123456}));
  EXPECT_TRUE(r.SetAttributeText(u"h", std::int16_t{-12}));
  EXPECT_TRUE(r.SetAttributeText(u"b", true));
  EXPECT_TRUE(r.SetAttributeText(u"s", u"text"));
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(r.GetAttributeText(u"d"), u"2.500000");
  EXPECT_EQ(r.GetAttributeText(u"f"), u"0.250000");
  EXPECT_EQ(r.GetAttributeText(u"l"), u"-123456");
  EXPECT_EQ(r.GetAttributeText(u"h"), u"-12");
  EXPECT_EQ(r.GetAttributeText(u"b"), u"True");
  EXPECT_EQ(r.GetAttributeText(u"s"), u"text");
  EXPECT_TRUE(r.SetAttributeText(u"b", false));
  EXPECT_EQ(r.GetAttributeText(u"b"), u"False");
  // Six names were written, and b twice. The second write replaced the value instead of adding a
  // seventh attribute.
  EXPECT_EQ(r.AttributeCount(), 6);
}

TEST(XmlWrappers, InsertionsRemovalAndReplacementKeepChildOrder) {
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadText(u"<r><a/><c/></r>"));
  CXmlNodeWrapper r = doc.RootNode();
  // The new element takes the given index and pushes the rest back: a, c becomes a, b, c.
  EXPECT_EQ(r.InsertElementAt(1, u"b").BaseName(), u"b");
  EXPECT_EQ(r.InsertElementAt(99, u"z").BaseName(), u"z");  // no such child: appended
  // This handle is used again after more insertions. It follows the node itself and not its
  // position, which moves from 0 to 1 as soon as first is inserted.
  CXmlNodeWrapper a = r.ChildAt(0);
  EXPECT_TRUE(r.InsertElementBefore(a, u"first").HasNode());
  EXPECT_TRUE(r.InsertElementAfter(r.ChildAt(4), u"last").HasNode());
  EXPECT_EQ(r.XmlText(), u"<r><first/><a/><b/><c/><z/><last/></r>");

  // The node to insert after comes first and the one to copy second. At this point index 2 is b,
  // and after this copy index 5 is z, which the next line relies on.
  EXPECT_TRUE(r.InsertCopyAfter(a, r.ChildAt(2)).HasNode());  // a copy of <b/> after <a/>
  EXPECT_TRUE(r.InsertCopyAt(0, r.ChildAt(5)).HasNode());     // a copy of <z/> first
  EXPECT_EQ(r.XmlText(), u"<r><z/><first/><a/><b/><b/><c/><z/><last/></r>");

  // Removes both b elements, leaving z, first, a, c, z, last. Dropping child 0 then removes the
  // copied z, so index 1 is a when it is replaced below.
  EXPECT_EQ(r.RemoveSelected(u"b"), 2);
  EXPECT_TRUE(r.RemoveChildNode(r.ChildAt(0)));
  CXmlDocumentWrapper other;
  ASSERT_TRUE(other.LoadText(u"<n k=\"1\"/>"));
  // The replacement may come from another document.
  EXPECT_TRUE(r.ReplaceChildNode(r.ChildAt(1), other.RootNode()));
  EXPECT_EQ(r.XmlText(), u"<r><first/><n k=\"1\"/><c/><z/><last/></r>");

  // A node of another parent is not this node's child.
  CXmlNodeWrapper stranger = other.RootNode();
  // Removal and insertion check the parent first. A node from elsewhere is refused with false or
  // an empty wrapper, and r stays as it was.
  EXPECT_FALSE(r.RemoveChildNode(stranger));
  EXPECT_FALSE(r.InsertElementBefore(stranger, u"x").HasNode());

  EXPECT_EQ(r.ChildAt(1).PreviousSibling().BaseName(), u"first");
  EXPECT_EQ(r.ChildAt(1).NextSibling().BaseName(), u"c");
  EXPECT_EQ(r.ChildAt(1).ParentNode().BaseName(), u"r");
  EXPECT_TRUE(r.OwnerDocument().RootNode().HasNode());
}

TEST(XmlWrappers, ListToDocumentCopiesEveryNodeUnderNodeList) {
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadText(kDoc));
  CXmlNodeListWrapper empty = doc.RootNode().SelectAll(u"//Nothing");
  // A query without matches still gives a real list, only with no nodes in it, and that list can
  // be turned into a document with an empty root.
  EXPECT_TRUE(empty.HasList());
  EXPECT_EQ(empty.ToDocument().XmlText(), u"<NodeList />\n");

  CXmlNodeListWrapper guids = doc.RootNode().SelectAll(u"//Guid");
  ASSERT_EQ(guids.NodeCount(), 2);
  // NextNode moves a cursor kept in the list. Past the last node it gives an empty wrapper, and
  // Reset puts the cursor back at the start.
  EXPECT_EQ(guids.NextNode().GetAttributeText(u"SettingGuid"), u"{A}");
  EXPECT_EQ(guids.NextNode().GetAttributeText(u"SettingGuid"), u"{B}");
  EXPECT_FALSE(guids.NextNode().HasNode());
  guids.Reset();
  EXPECT_EQ(guids.NextNode().GetAttributeText(u"SettingGuid"), u"{A}");
  CXmlDocumentWrapper copy = guids.ToDocument();
  EXPECT_EQ(copy.RootNode().BaseName(), u"NodeList");
  // The path has no leading slashes, so it finds only direct children of the root, which shows
  // that both copies sit right under NodeList.
  EXPECT_EQ(copy.RootNode().SelectAll(u"Guid").NodeCount(), 2);
}

TEST(XmlWrappers, NodesOutliveTheirDocumentWrapperAndSavesRoundTrip) {
  tamrel::test::TempRoot root;
  // Declared outside the inner block so that it lives longer than the document wrapper. pugixml
  // handles do not keep their tree alive, so the wrappers have to hold the document for the read
  // after the block to work.
  CXmlNodeWrapper kept;
  {
    CXmlDocumentWrapper doc;
    ASSERT_TRUE(doc.LoadText(kDoc));
    kept = doc.RootNode().SelectFirst(u"//Class");
    EXPECT_TRUE(doc.CopyDocument().RootNode().HasNode());
    // Without a path, SaveFile needs a known source file. This document came from text, so the
    // call has to fail.
    EXPECT_FALSE(doc.SaveFile());  // never loaded from or saved to a file
    ASSERT_TRUE(doc.SaveFile(root.path() / "saved.xml"));
  }
  EXPECT_EQ(kept.GetAttributeText(u"ModuleClass"), u"1");

  CXmlDocumentWrapper again;
  ASSERT_TRUE(again.LoadFile(root.path() / "saved.xml"));
  EXPECT_EQ(again.RootNode().SelectAll(u"//Guid").NodeCount(), 2);
  ASSERT_TRUE(again.RootNode().SetAttributeText(u"v", u"2"));
  ASSERT_TRUE(again.SaveFile());  // to the file it came from
  // A save must not leave a temporary file beside the target.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "saved.xml.tmp"));
  // A fresh load proves that the change reached the disk and not only the tree in memory.
  CXmlDocumentWrapper third;
  ASSERT_TRUE(third.LoadFile(root.path() / "saved.xml"));
  EXPECT_EQ(third.RootNode().GetAttributeText(u"v"), u"2");
}

}  // namespace
