// The display views of service groups read back as the tools read them: "-state" with its
// controller entries, "-dep", "-value" (never the secret) and "-showsla" from the output of a
// stand-in service-level script (run through the perl double in a private mount namespace).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Tessarine.h"
#include "lib/common/ViewsTesting.h"
#include "lib/common/Cluster.h"
#include "lib/common/Views.h"
#include "lib/config/AnswerStatus.h"
#include "lib/config/JSONGenerator.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;
using views_testing::Answer;
using views_testing::Names;
using views_testing::Options;
using views_testing::members;
using views_testing::str;
using views_testing::texts;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

// "L", controlled here, holds local:g1, local:g5 and the remote A:g4; "R", controlled by B,
// holds A:g2 and A:g3; g1 needs g5.
const char* kModel = R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"},
                                      {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "A"},
                                      {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "B"}],
  "ServiceGroups": [{"GroupName": "g1", "ClusterName": "local", "ChildActionUser": "op",
                     "ChildActionPassword": "s3cret"},
                    {"GroupName": "g5", "ClusterName": "local"},
                    {"GroupName": "g4", "ClusterName": "A"},
                    {"GroupName": "g2", "ClusterName": "A"},
                    {"GroupName": "g3", "ClusterName": "A"}],
  "Tessarines": [{"Name": "L", "ServiceGroupList": ["local:g1", "local:g5", "A:g4"], "ControllerCluster": "local"},
                 {"Name": "R", "ServiceGroupList": ["A:g2", "A:g3"], "ControllerCluster": "B"}],
  "Dependencies": [{"ParentSG": "local:g1", "ChildSG": "local:g5"}]})";

// One "Objects" element asking for attributes.
NVList* object(const char* name, Strings attributes) {
  // Flag 0 on append hands the value to the list, which frees it later. Flag 1, used elsewhere in
  // these tests for literals and stack objects, only lends it.
  NVList* o = new NVList();
  o->append("ObjectName", text_dup(name), 0);
  NVList* names = new NVList(false, true);
  // The attribute asked for is the element's own name; the zero beside it carries nothing. So the
  // order of the request is the order of the elements.
  for (const std::string& a : attributes) names->append(a.c_str(), static_cast<s32>(0));
  o->append("AttributeNames", names, 0);
  return o;
}

// No snapshot is loaded, so a null name list means "every group" of an empty model. The answer
// must still hold the list, empty, beside the message.
TEST(GroupViews, StateWithoutGroupsIsAnEmptyListWithTheErrorAndExitCodeOne) {
  BusinessModelScope model;
  Answer a(ServiceGroup::get_state_JSON(nullptr));
  ASSERT_TRUE(a.ok()) << a.text();
  // Presence is asserted apart from the count, so that a missing list is not taken for an empty
  // one.
  ASSERT_NE(a.list("ServiceGroups"), nullptr);
  EXPECT_EQ(a.count("ServiceGroups"), 0u);
  EXPECT_EQ(a.message_ids(), Ints{50064});
  EXPECT_EQ(a.first_message(), "No Service Groups are configured");
  EXPECT_EQ(a.exit_code(), 1);
}

// The model has both kinds of remote group: A:g4 belongs to L, which is controlled here, while
// A:g2 and A:g3 belong to R, which B controls. Where a group lives therefore does not decide
// whether it gets a controller entry; the controller of its Tessarine does.
TEST(GroupViews, StateNamesTheControllersOfRemoteGroupsOnly) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  VList nodes;
  nodes.append(text_dup("n1"), 0);
  ServiceGroup::find("local:g1")->set_faulted_node_list(&nodes);
  ServiceGroup::find("local:g1")->set_state(SG_ONLINE);

  // A local group and a remote one whose Tessarine is controlled here: no controller entry.
  Names local({"local:g1", "A:g4"});
  Answer a(ServiceGroup::get_state_JSON(&local.list));
  ASSERT_TRUE(a.ok()) << a.text();
  // The names are compared as an ordered list, so this fixes the order of the answer's members as
  // well as their presence.
  EXPECT_EQ(members(a.object()),
            (Strings{"ServiceGroups", "ErrorMessages", "ControllerAttributes", "ControllerClusters", "ExitCode"}));
  ASSERT_EQ(a.count("ServiceGroups"), 2u);
  NVList* g1 = a.entry("ServiceGroups", 0);
  // FaultedNodeList is the one optional member. g1 was given a list above and shows it; A:g4 was
  // given none, and its entry leaves the member out instead of writing an empty list.
  EXPECT_EQ(members(g1), (Strings{"Name", "State", "ClusterType", "FaultedNodeList"}));
  EXPECT_EQ(str(g1, "Name"), "local:g1");
  EXPECT_EQ(g1->inquire("State")->gets32(), SG_ONLINE);
  EXPECT_EQ(texts(g1, "FaultedNodeList"), Strings{"n1"});
  EXPECT_EQ(members(a.entry("ServiceGroups", 1)), (Strings{"Name", "State", "ClusterType"}));
  // The attribute names are listed even though no controller entry follows, so a reader can count
  // on both members being there.
  EXPECT_EQ(texts(a.object(), "ControllerAttributes"), (Strings{"State", "FaultedNodeList"}));
  EXPECT_EQ(a.count("ControllerClusters"), 0u);
  EXPECT_EQ(a.exit_code(), 0);

  // Two remote groups of one Tessarine controlled elsewhere: one entry naming both.
  Names remote({"A:g2", "nope", "A:g3"});
  // The unknown name stands between the two known ones on purpose: it must give a message without
  // ending the walk or splitting the controller entry of its neighbours.
  Answer b(ServiceGroup::get_state_JSON(&remote.list));
  ASSERT_TRUE(b.ok()) << b.text();
  EXPECT_EQ(b.message_ids(), Ints{50061});
  EXPECT_EQ(b.first_message(), "Service Group nope does not exist");
  ASSERT_EQ(b.count("ControllerClusters"), 1u);
  NVList* c = b.entry("ControllerClusters", 0);
  EXPECT_EQ(str(c, "Name"), "B");
  EXPECT_EQ(texts(c, "ObjectNames"), (Strings{"A:g2", "A:g3"}));

  // Without names every group, in creation order.
  Answer all(ServiceGroup::get_state_JSON(nullptr));
  // The order is that of the snapshot's array (g1, g5, g4, g2, g3), not of the names. Index 4 is
  // therefore A:g3, although g4 and g5 sort after it.
  ASSERT_EQ(all.count("ServiceGroups"), 5u);
  EXPECT_EQ(str(all.entry("ServiceGroups", 0), "Name"), "local:g1");
  EXPECT_EQ(str(all.entry("ServiceGroups", 4), "Name"), "A:g3");
  EXPECT_TRUE(all.message_ids().empty());
}

// The "-state" answer as the view has always made it: each entry and the answer built as
// lists of the group's attributes and written by the JSON writer. The view's text must be this
// text byte for byte.
std::string reference_state_answer(NVList* names) {
  VList* groups = new VList();
  VList* errors = new VList();
  VList* controllers = new VList();
  // The entry lends the group's name, type and node list (flag 1) and owns none of them, so the
  // groups must outlive the writing of the answer. The entry itself goes to the groups list with
  // flag 0.
  auto add = [&](ServiceGroup* g) {
    NVList* entry = new NVList();
    entry->append("Name", const_cast<char*>(g->name()), 1);
    entry->append("State", g->get_state());
    const char* type = g->get_cluster_type();
    // A group without a cluster type is written with an empty string, so the member is there for
    // every group.
    entry->append("ClusterType", const_cast<char*>(type != nullptr ? type : ""), 1);
    if (g->get_faulted_node_list() != nullptr) entry->append("FaultedNodeList", g->get_faulted_node_list(), 1);
    groups->append(entry, 0);
    // The controller entries are made by ServiceGroup's own helper and not rebuilt here. Their
    // form is pinned by the literal text in StateIsWrittenInTheWritersExactForm.
    ServiceGroup::add_controller_of(controllers, g, g->is_local_group());
  };
  // A null list and an empty one mean the same: every group. Message 50064 can arise only on this
  // path; a list of names that are all unknown gives one 50061 per name instead.
  if (names == nullptr || names->count() == 0) {
    VList* all = ServiceGroup::get_service_groups();
    for (VElem* v = all != nullptr ? all->head() : nullptr; v != nullptr; v = v->next()) {
      add(static_cast<ServiceGroup*>(v->getobject()));
    }
    if (groups->count() == 0) views::add_error(errors, 50064, "No Service Groups are configured");
  } else {
    for (NVElem* n = names->head(); n != nullptr; n = n->next()) {
      // Names are looked up one by one and repeats are not dropped, so a group asked for twice
      // gets two entries.
      ServiceGroup* g = ServiceGroup::find(n->name());
      if (g == nullptr) {
        views::add_error(errors, 50061, "Service Group %s does not exist", n->name());
      } else {
        add(g);
      }
    }
  }
  VList* attributes = new VList();
  attributes->append(const_cast<char*>("State"), 1);
  attributes->append(const_cast<char*>("FaultedNodeList"), 1);
  // The answer takes over the four lists, yet groups may still be read for the exit code below,
  // because the answer lives until the function returns.
  NVList answer;
  answer.append("ServiceGroups", groups, 0);
  answer.append("ErrorMessages", errors, 0);
  answer.append("ControllerAttributes", attributes, 0);
  answer.append("ControllerClusters", controllers, 0);
  // The exit code looks at the groups alone. Names "x" and "y", both unknown, give two messages
  // and code 1; "nope" with "A:g2" gives one message and code 0.
  answer.append("ExitCode", static_cast<s32>(groups->count() == 0 ? 1 : 0));
  HXCStrBuffer text(1024);
  EXPECT_TRUE(JSONGenerator::convert(text, &answer, 0));
  return text.str();
}

std::string state_answer(NVList* names) {
  // The view returns a new[] array that the caller must free. A null result becomes the text
  // "(null)", since a std::string must not be built from a null pointer, and the comparison then
  // fails readably.
  char* text = ServiceGroup::get_state_JSON(names);
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

// The other text tests compare the view with reference_state_answer, so a change in the shared
// writer would move both sides together. This one holds the literal text and would notice.
TEST(GroupViews, StateIsWrittenInTheWritersExactForm) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  VList nodes;
  nodes.append(text_dup("n1"), 0);
  nodes.append(text_dup("n2"), 0);
  ServiceGroup::find("local:g1")->set_faulted_node_list(&nodes);
  ServiceGroup::find("local:g1")->set_state(SG_ONLINE);
  Names names({"local:g1", "nope", "A:g2", "A:g3"});
  // State 4 is the SG_ONLINE set above; 16 is what the two remote groups have without being set.
  // The separators are not uniform: members and faulted nodes are parted by a comma and a line
  // break, while entries, ControllerAttributes and ObjectNames take a comma and a space. A reader
  // comparing bytes depends on that.
  EXPECT_EQ(state_answer(&names.list),
            "{\"ServiceGroups\" : [{\"Name\" : \"local:g1\",\n\"State\" : 4,\n\"ClusterType\" : \"HXC\",\n"
            "\"FaultedNodeList\" : [\"n1\",\n\"n2\"]}, {\"Name\" : \"A:g2\",\n\"State\" : 16,\n"
            "\"ClusterType\" : \"HXC\"}, {\"Name\" : \"A:g3\",\n\"State\" : 16,\n\"ClusterType\" : \"HXC\"}],\n"
            "\"ErrorMessages\" : [{\"Severity\" : 1,\n\"Message\" : \"Service Group nope does not exist\",\n"
            "\"Errno\" : 0,\n\"MessageId\" : 50061,\n\"CategoryId\" : 25,\n\"Arguments\" : [\"nope\"]}],\n"
            "\"ControllerAttributes\" : [\"State\", \"FaultedNodeList\"],\n"
            "\"ControllerClusters\" : [{\"Name\" : \"B\",\n\"ObjectNames\" : [\"A:g2\", \"A:g3\"]}],\n"
            "\"ExitCode\" : 0}");
}

// Names, cluster types, faulted nodes and unknown names that the escaper must write: quotes,
// backslashes, control characters, UTF-8 and a byte that is not UTF-8 (written as its Latin-1
// character); states of every kind; local, controlled-here and remote groups.
TEST(GroupViews, StateAnswerIsTheWritersTextOfItsEntriesByteForByte) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local", "ClusterType": "T\"y\\pe\u0001\t"},
                                               {"ClusterUUID": "270c1b08-0000-4000-8000-4f3f146eb578", "Name": "A", "ClusterType": "gr\u00fcn/\u007f"},
                                               {"ClusterUUID": "532a7b8e-0000-4000-8000-0328a8d05a8e", "Name": "B\"x\\"}],
    "ServiceGroups": [{"GroupName": "q\"uote", "ClusterName": "local", "ChildActionPassword": "s3cret"},
                      {"GroupName": "back\\slash", "ClusterName": "A"},
                      {"GroupName": "gr\u00fcppe", "ClusterName": "A"},
                      {"GroupName": "plain", "ClusterName": "A"}],
    "Tessarines": [{"Name": "L", "ServiceGroupList": ["local:q\"uote", "A:plain"], "ControllerCluster": "local"},
                   {"Name": "R\\", "ServiceGroupList": ["A:back\\slash", "A:gr\u00fcppe"], "ControllerCluster": "B\"x\\"}]})");
  ServiceGroup* quote = ServiceGroup::find("local:q\"uote");
  ServiceGroup* slash = ServiceGroup::find("A:back\\slash");
  ServiceGroup* utf8 = ServiceGroup::find("A:gr\xc3\xbcppe");
  // Stops here if an escaped name was not read as expected; the lines below use the three pointers
  // without checking them.
  ASSERT_TRUE(quote != nullptr && slash != nullptr && utf8 != nullptr);
  VList nodes;
  for (const char* n : {"n\"1", "n\\2", "line\nbreak\r", "\x01\x1f", "lat\xe9n", "\xc3\xbc"}) nodes.append(text_dup(n), 0);
  quote->set_faulted_node_list(&nodes);
  // Both groups get the same list, one local and one remote, so the escaping of node names is
  // tried in two entries of one answer.
  slash->set_faulted_node_list(&nodes);
  // The states cover a combination of bits, a single state, a negative number and, for A:plain,
  // the one it starts with. The number must be written as it is, sign included.
  quote->set_state(SG_ONLINE | SG_FAULTED_BIT);
  slash->set_state(SG_PARTIAL);
  utf8->set_state(-7);

  std::string all = state_answer(nullptr);
  EXPECT_EQ(all, reference_state_answer(nullptr));
  // Equal bytes prove only that both sides agree. Reading the text back shows that it is also
  // valid JSON and that the names survive the round trip.
  Answer a(text_dup(all.c_str()));
  ASSERT_TRUE(a.ok()) << all;
  ASSERT_EQ(a.count("ServiceGroups"), 4u);
  EXPECT_EQ(str(a.entry("ServiceGroups", 0), "Name"), "local:q\"uote");
  EXPECT_EQ(str(a.entry("ServiceGroups", 0), "ClusterType"), "T\"y\\pe\x01\t");
  // The lone byte E9 is not UTF-8, so it is written as the character U+00E9 and comes back as C3
  // A9. The last node, C3 BC, is already one UTF-8 character and returns unchanged.
  EXPECT_EQ(texts(a.entry("ServiceGroups", 1), "FaultedNodeList"),
            (Strings{"n\"1", "n\\2", "line\nbreak\r", "\x01\x1f", "lat\xc3\xa9n", "\xc3\xbc"}));
  EXPECT_EQ(a.entry("ServiceGroups", 2)->inquire("State")->gets32(), -7);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);

  // Each row goes to the view and to the reference with the same list. The rows mix known and
  // unknown names, leave no known group at all, or repeat one: "clusters alternating" asks for
  // local:q"uote twice and so expects two entries for it.
  struct Case {
    const char* what;
    Strings names;
  } cases[] = {
      {"every group by name", {"local:q\"uote", "A:back\\slash", "A:gr\xc3\xbcppe", "A:plain"}},
      {"unknown names to escape", {"no \"such\" \\ group\n", "A:back\\slash", "\x02\xff"}},
      {"only unknown names", {"x", "y"}},
      {"the same group twice", {"A:gr\xc3\xbcppe", "a:GR\xc3\xbcPPE"}},
      {"clusters alternating", {"A:plain", "local:q\"uote", "A:back\\slash", "local:q\"uote", "A:gr\xc3\xbcppe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Names names(c.names);
    const std::string text = state_answer(&names.list);
    EXPECT_EQ(text, reference_state_answer(&names.list));
    EXPECT_TRUE(Answer(text_dup(text.c_str())).ok()) << text;
  }
}

// Null and an empty list take the same path, so both must give the text of an empty model: no
// groups, message 50064 and exit code 1.
TEST(GroupViews, StateOfNoGroupsIsTheWritersTextToo) {
  BusinessModelScope model;
  EXPECT_EQ(state_answer(nullptr), reference_state_answer(nullptr));
  Names empty({});
  EXPECT_EQ(state_answer(&empty.list), reference_state_answer(&empty.list));
}

// More groups than one batch of the view, with faulted nodes long enough that the answer passes
// the writer's ceiling: no cut text, the error logged; a few fewer fit again.
TEST(GroupViews, StateTooLargeToWriteIsRefusedWithTheError) {
  BusinessModelScope model;
  std::string snapshot = R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}], "ServiceGroups": [)";
  for (int i = 0; i < 20; ++i) {
    snapshot += (i ? ", " : "") + std::string(R"({"GroupName": "g)") + std::to_string(i) + R"(", "ClusterName": "local"})";
  }
  BusinessModelScope::snapshot(snapshot + "]}");
  VList few;
  few.append(text_dup("n1"), 0);
  Strings reversed;
  for (int i = 0; i < 20; ++i) {
    ServiceGroup* g = ServiceGroup::find(("local:g" + std::to_string(i)).c_str());
    // The states run through 1, 2, 4, 8 and 16 and start again, so group 7 gets 1 << 2 = 4. Every
    // third group, from 0 to 18, also has a faulted node, which mixes entries with and without the
    // optional member.
    g->set_state(1 << (i % 5));
    if (i % 3 == 0) g->set_faulted_node_list(&few);
    // Each pair is put in front of the earlier ones but keeps its own order, so the list reads
    // g19, nope19, g18, nope18 and so on down to nope0: twenty known names alternating with twenty
    // unknown ones.
    reversed.insert(reversed.begin(), {"local:g" + std::to_string(i), "nope" + std::to_string(i)});
  }
  EXPECT_EQ(state_answer(nullptr), reference_state_answer(nullptr));
  Names backwards(reversed);
  EXPECT_EQ(state_answer(&backwards.list), reference_state_answer(&backwards.list));

  VList nodes;
  // A node name is its number followed by 150 letters: 151 characters for 0 to 9 and 152 for 10 to
  // 99, which makes 15190 for the list. Twenty groups thus pass 303800 characters before any
  // quotes, while the three groups in "some" stay near 45600.
  for (int n = 0; n < 100; ++n) nodes.append(text_dup((std::to_string(n) + std::string(150, 'n')).c_str()), 0);
  Names some({"local:g0", "local:g1", "local:g2"});
  for (int i = 0; i < 20; ++i) ServiceGroup::find(("local:g" + std::to_string(i)).c_str())->set_faulted_node_list(&nodes);

  // The recorder must exist before the refused call, since the log text of 40129 is checked as
  // well as the answer.
  LogRecorder log;
  // Past the answers' ceiling (lowered to the common one here): an error record, marked as an
  // answer that could not be built, never a cut text or none.
  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kMaxBytes);
  // Taking the mark also clears it. Without this call, a mark left by an earlier answer could pass
  // for the one expected below.
  answer_status::take_unbuilt();
  Answer too_large(ServiceGroup::get_state_JSON(nullptr));
  // The ceiling is a static setting that outlives the test, so it is put back before the first
  // ASSERT that could leave the function early.
  HXCStrBuffer::set_answer_max_bytes(HXCStrBuffer::kAnswerMaxBytes);
  EXPECT_TRUE(answer_status::take_unbuilt());
  ASSERT_TRUE(too_large.ok()) << too_large.text();
  EXPECT_EQ(too_large.message_ids(), Ints{40129});
  EXPECT_EQ(log.texts(40129), Strings{"JSON text of view [answer] exceeds the size limit and is not written"});
  // Under the answers' own ceiling the same view is whole.
  answer_status::take_unbuilt();
  Answer whole(ServiceGroup::get_state_JSON(nullptr));
  EXPECT_FALSE(answer_status::take_unbuilt());
  ASSERT_TRUE(whole.ok()) << whole.text();
  // The same answer is larger than the lowered ceiling, which shows that the refusal above came
  // from the limit and not from the groups themselves.
  EXPECT_EQ(whole.text().size() > HXCStrBuffer::kMaxBytes, true);
  const std::string fits = state_answer(&some.list);
  EXPECT_EQ(fits, reference_state_answer(&some.list));
  Answer a(text_dup(fits.c_str()));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(texts(a.entry("ServiceGroups", 2), "FaultedNodeList").size(), 100u);
}

TEST(GroupViews, DependenciesReportUnknownNamesFirstAndGroupsWithoutAny) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Names empty({});
  // The cast gives both elements of the braced list one type; a bare nullptr beside an NVList*
  // would not compile here.
  for (NVList* none : {static_cast<NVList*>(nullptr), &empty.list}) {
    Answer a(ServiceGroup::get_dependency_JSON(none));
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.message_ids(), Ints{50060});
    EXPECT_EQ(a.first_message(), "Cluster:Service_Group name is not specified");
    EXPECT_EQ(a.exit_code(), 1);
  }
  // A:g4 exists but has no dependency (50062) and stands before the unknown "nope" (50061). The
  // messages still come as 50061, 50062, so unknown names are reported ahead of the groups without
  // dependencies.
  Names names({"local:g5", "A:g4", "nope", "local:g1"});
  Answer a(ServiceGroup::get_dependency_JSON(&names.list));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.message_ids(), (Ints{50061, 50062}));
  ASSERT_EQ(a.count("ServiceGroups"), 2u);
  for (int i : {0, 1}) {
    NVList* e = a.entry("ServiceGroups", i);
    EXPECT_EQ(str(e, "Name"), i == 0 ? "local:g5" : "local:g1");
    ASSERT_NE(e->inquire("Dependencies"), nullptr);
    // The model has one dependency, and both groups must show it: g5 finds it as the child and g1
    // as the parent.
    NVList* dep = e->inquire("Dependencies")->getvlist()->head()->getnvlist();
    EXPECT_EQ(str(dep, "ParentSG"), "local:g1");
    EXPECT_EQ(str(dep, "ChildSG"), "local:g5");
  }
  // Two messages do not make the call a failure as long as some group had dependencies to show.
  EXPECT_EQ(a.exit_code(), 0);
}

TEST(GroupViews, ValueNeverShowsTheChildActionPassword) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  // Without objects there is no answer at all but a null pointer, unlike
  // Tessarine::get_value_JSON, which answers with message 40259. Callers must check for it.
  EXPECT_EQ(ServiceGroup::get_value_JSON(nullptr, nullptr), nullptr);
  VList empty;
  EXPECT_EQ(ServiceGroup::get_value_JSON(&empty, nullptr), nullptr);

  VList objects;
  objects.append(object("local:g1", {"ChildActionPassword"}), 0);
  // The secret is asked for in another case, because attribute names match without regard to case
  // and the refusal has to match the same way. "Missing" and "VMState" add no member and no
  // message either.
  objects.append(object("local:g1", {"childactionpassword", "ChildActionUser", "Missing", "VMState"}), 0);
  objects.append(object("nope", {"State"}), 0);
  NVList bare;
  bare.append("ObjectName", const_cast<char*>("local:g5"), 1);
  // bare lives on the stack, so it is lent with flag 1; with 0 the list would free memory it does
  // not own.
  objects.append(&bare, 1);  // no "AttributeNames": nothing
  Answer a(ServiceGroup::get_value_JSON(&objects, nullptr));
  ASSERT_TRUE(a.ok()) << a.text();
  // The raw text is searched, not just the known members, so the password would be found wherever
  // it turned up, a message included.
  EXPECT_EQ(a.text().find("s3cret"), std::string::npos);
  ASSERT_EQ(a.count("ServiceGroups"), 2u);
  // A request whose attributes are all left out still yields an entry with the group's name.
  EXPECT_EQ(members(a.entry("ServiceGroups", 0)), Strings{"Name"});
  EXPECT_EQ(members(a.entry("ServiceGroups", 1)), (Strings{"Name", "ChildActionUser"}));
  EXPECT_EQ(str(a.entry("ServiceGroups", 1), "ChildActionUser"), "op");
  EXPECT_EQ(a.message_ids(), Ints{50061});
  EXPECT_EQ(a.exit_code(), 0);
}

TEST(GroupViews, ServiceLevelOutputIsCutIntoRecoveryPointAndLagLines) {
  // The output is cut at runs of "=": the first piece is dropped, the second is the recovery point
  // and the rest is split into lag lines. "==RPO===9==..." gives RPO, then 9, and the "=" in
  // "l2=x" stays because nothing after the second separator is cut at "=" again. With a single
  // separator, all that follows it, line ends included, is the recovery point.
  struct Row {
    const char* name;
    std::string output;
    std::string recovery_point;
    Strings lag_lines;
  } rows[] = {
      {"two separators", "RPO=5 min=lag line 1\nlag line 2", "5 min", {"lag line 1", "lag line 2"}},
      {"one separator keeps the line ends", "RPO=5 min\nstill the point\n", "5 min\nstill the point\n", {}},
      {"empty", "", "N/A", {}},
      {"no separator", "no figures", "N/A", {}},
      {"runs and leading separators count once", "==RPO===9==\n\nl1\n\nl2=x", "9", {"l1", "l2=x"}},
      {"quotes, backslashes and controls", "a=say \"hi\" \\ \t\x01=q\"\\\r\nz", "say \"hi\" \\ \t\x01", {"q\"\\", "z"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<NVList> entry(ServiceGroup::sla_entry("c:g", 0, row.output.c_str()));
    // Written as the view writes it and read back as the tool reads it.
    NVList doc;
    doc.append("ServiceGroups", new VList(), 0);
    // The list takes the entry over, so the unique_ptr must release it; otherwise both would free
    // it.
    doc.inquire("ServiceGroups")->getvlist()->append(entry.release(), 0);
    HXCStrBuffer text(256);
    ASSERT_TRUE(JSONGenerator::convert(text, &doc, 0));
    Answer a(text_dup(text.str()));
    ASSERT_TRUE(a.ok()) << a.text();
    NVList* e = a.entry("ServiceGroups", 0);
    // SLAINFO is the entry's single member. The group name sits inside it as GroupName, not beside
    // it as in the other group views.
    ASSERT_EQ(members(e), Strings{"SLAINFO"});
    NVList* info = e->inquire("SLAINFO")->getvlist()->head()->getnvlist();
    EXPECT_EQ(members(info), (Strings{"GroupName", "StartupTime", "AppRecoveryPoint", "ReplicationLagInfo"}));
    EXPECT_EQ(str(info, "GroupName"), "c:g");
    EXPECT_EQ(str(info, "StartupTime"), "N/A");
    EXPECT_EQ(str(info, "AppRecoveryPoint"), row.recovery_point);
    EXPECT_EQ(texts(info, "ReplicationLagInfo"), row.lag_lines);
  }
  // The second argument is the start-up time in seconds. Zero, as in the rows above, counts as
  // unknown and gives "N/A"; 12 gives "12 sec".
  std::unique_ptr<NVList> timed(ServiceGroup::sla_entry("c:g", 12, "x=y"));
  EXPECT_EQ(str(timed->inquire("SLAINFO")->getvlist()->head()->getnvlist(), "StartupTime"), "12 sec");
}

TEST(GroupViews, ShowslaRunsTheScriptWithTheGroupNameAsOneArgument) {
  script_doubles::Doubles d;
  ASSERT_TRUE(d.dir.ok());
  // The checks inside carry different numbers and the lambda ends with 0, so the status tells
  // which of them stopped the run.
  int status = script_doubles::with_doubles(d, [&] {
    BusinessModelScope model;
    BusinessModelScope::snapshot(R"({"Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local"}],
      "ServiceGroups": [{"GroupName": "db 'x' \"y\"", "ClusterName": "local"}],
      "Tessarines": [{"Name": "T", "ServiceGroupList": ["local:db 'x' \"y\""], "ControllerCluster": "local"}]})");
    ServiceGroup* g = ServiceGroup::find("local:db 'x' \"y\"");
    CHECK_OR(2, g != nullptr);
    // The variable is static so that the clock lambda can read it without a capture. Moving it
    // from 100 to 112 between the two calls makes the start-up time exactly 12 seconds.
    static u32 now = 100;
    auto old = ServiceGroup::set_clock([] { return now; });
    g->set_sg_online_start_time();
    now = 112;
    g->set_sg_online_response_time();
    // The former clock returns as soon as both times are recorded, since the setting is shared by
    // all groups.
    ServiceGroup::set_clock(old);

    setenv("ANSWER", "RPO=4 \"min\" \\ ago=lag 1\nlag 2", 1);
    Names names({"local:db 'x' \"y\""});
    Answer a(ServiceGroup::get_showsla_JSON(&names.list));
    CHECK_OR(3, a.ok());
    CHECK_OR(4, (members(a.object()) == Strings{"ServiceGroups", "ErrorMessages", "ExitCode"}));
    CHECK_OR(5, a.exit_code() == 0 && a.message_ids().empty());
    NVList* info = a.entry("ServiceGroups", 0)->inquire("SLAINFO")->getvlist()->head()->getnvlist();
    CHECK_OR(6, str(info, "GroupName") == "local:db 'x' \"y\"");
    CHECK_OR(7, str(info, "StartupTime") == "12 sec");
    CHECK_OR(8, str(info, "AppRecoveryPoint") == "4 \"min\" \\ ago");
    CHECK_OR(9, (texts(info, "ReplicationLagInfo") == Strings{"lag 1", "lag 2"}));

    // A script that never ends is ended at the reader's time limit: no figures.
    const int old_limit = CmdOperator::set_read_timeout_ms(200);
    write_text(d.dir / "opt/QLNSfxqh/bin/perl", "#!/bin/sh\nexec sleep 30\n", 0755);
    Answer hung(ServiceGroup::get_showsla_JSON(&names.list));
    CmdOperator::set_read_timeout_ms(old_limit);
    CHECK_OR(10, hung.ok());
    info = hung.entry("ServiceGroups", 0)->inquire("SLAINFO")->getvlist()->head()->getnvlist();
    CHECK_OR(11, str(info, "AppRecoveryPoint") == "N/A");
    return 0;
  });
  EXPECT_RAN(status);
  // The group name arrives as one line, spaces and quotes included, so no shell has split it, and
  // it comes without its "local:" part. There is one call on record because the script that hangs
  // writes no record.
  EXPECT_EQ(d.recorded(), script_doubles::lines({"/opt/QLNSfxqh/bin/perl", d.home + "/bin/tzq_show_sla.pl",
                                                 "db 'x' \"y\""}));
}

TEST(GroupViews, ShowslaTakesExactlyOneKnownGroup) {
  BusinessModelScope model;
  BusinessModelScope::snapshot(kModel);
  Names none({});
  Names two({"local:g1", "local:g5"});
  // Null, no name and two names are refused alike, with 30067, before any group is looked up: the
  // two names given are both known.
  for (NVList* wrong : {static_cast<NVList*>(nullptr), &none.list, &two.list}) {
    Answer a(ServiceGroup::get_showsla_JSON(wrong));
    ASSERT_TRUE(a.ok()) << a.text();
    EXPECT_EQ(a.message_ids(), Ints{30067});
    EXPECT_EQ(a.exit_code(), 1);
  }
  Names unknown({"nope"});
  Answer a(ServiceGroup::get_showsla_JSON(&unknown.list));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.count("ServiceGroups"), 0u);
  // The text is the one the other group views use for an unknown group, but here it has the number
  // 40243 instead of 50061.
  EXPECT_EQ(a.message_ids(), Ints{40243});
  EXPECT_EQ(a.first_message(), "Service Group nope does not exist");
  EXPECT_EQ(a.exit_code(), 1);
}

}  // namespace
