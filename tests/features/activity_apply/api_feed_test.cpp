// The activity feed's parsing, walk, classification and sort, on feed items
// as the back office sends them (no browser).
#include <gtest/gtest.h>

#include "features/activity_apply/api.h"

namespace vantorel {
namespace {

using api::activities_from_feed_items;

Json parse(const char* text) { return Json::parse(text); }

// A feed item whose main activity is `parent` (name, id), holding `acts`.
Json item_under(const Json& parent, const Json& acts) {
  // The parent's fields sit two main_act levels down, as the parser expects, and the activities go
  // beside them inside feed_act.
  Json main = parent;
  return Json{{"feed_act", {{"main_act", {{"main_act", main}}}, {"activities", acts}}}};
}

// Keeps the order of the records, so a comparison with this list checks the sorting as well as the
// selection.
std::vector<std::string> ids(const std::vector<ActivityRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.id);
  return out;
}

TEST(ActivityFeed, ParentOfAnItem) {
  struct Case {
    const char* item;
    std::string parent_id, parent_name;
  } cases[] = {
      {R"({"feed_act":{"main_act":{"main_act":{"name":"A","main_activity_id":77}}},"x":{"id":1,"name":"n","can_apply":true}})",
       "77", "A"},
      {R"({"feed_act":{"channel":{"channel":{"name":"C","channel_id":5}}},"x":{"id":1,"name":"n","can_apply":true}})",
       "5", "C"},
      {R"({"feed_act":{"main_act":{"main_act":{"name":"","main_activity_id":9}},"channel":{"channel":{"name":"C","channel_id":"ch-5"}}},"x":{"id":1,"name":"n","can_apply":true}})",
       "ch-5", "C"},
      {R"({"x":{"id":1,"name":"n","can_apply":true}})", "?", "(未知父)"},
      {R"({"feed_act":null,"x":{"id":1,"name":"n","can_apply":true}})", "?", "(未知父)"},
      // A named parent without an id: the name stays, the id is unknown.
      {R"({"feed_act":{"main_act":{"main_act":{"name":"A"}}},"x":{"id":1,"name":"n","can_apply":true}})", "?", "A"},
  };
  // A main activity with a name wins, then the channel, then the placeholder pair. In the third
  // case the main activity has id 9 but an empty name, so both name and id come from the channel.
  // Numeric ids come out as text, 77 as "77".
  for (const auto& c : cases) {
    auto recs = activities_from_feed_items({parse(c.item)});
    ASSERT_EQ(recs.size(), 1u) << c.item;
    EXPECT_EQ(recs[0].parent_id, c.parent_id) << c.item;
    EXPECT_EQ(recs[0].parent_name, c.parent_name) << c.item;
  }
}

// A node is an activity when it has a name and one of the status keys, whatever that key holds:
// null and false count too. item_audition_id goes before id, so 555 beats 777. Zero, as number or
// text, is no id, which is how the second case gets to 321.
TEST(ActivityFeed, WhichNodesAreActivitiesAndWhichIdWins) {
  struct Case {
    const char* node;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"item_audition_id":555,"id":777,"name":"a","can_apply":true})", {"555"}},
      {R"({"id":"0","item_audition_id":0,"main_activity_id":321,"name":"a","has_applied":false})", {"321"}},
      {R"({"id":12,"name":"a","applied":false})", {"12"}},
      {R"({"id":12,"name":"a","can_apply":null})", {"12"}},
      {R"({"id":12,"name":"a"})", {}},                              // no status key
      {R"({"id":12,"name":"","can_apply":true})", {}},              // no name
      {R"({"shop_audition_id":"S9","name":"a","can_apply":true})", {"S9"}},
      // An activity without a usable id is no record, but its children are searched.
      {R"({"id":"0","name":"a","can_apply":true,"kids":[{"id":13,"name":"b","can_apply":true}]})", {"13"}},
      // Nested activities: the outer one first.
      {R"({"id":1,"name":"outer","can_apply":true,"inner":{"id":2,"name":"inner","applied":true}})", {"1", "2"}},
      // An id that exceeds 64-bit floats keeps every digit.
      {R"({"id":7300000000000000123,"name":"a","can_apply":true})", {"7300000000000000123"}},
  };
  for (const auto& c : cases) {
    // The node hangs under an arbitrary key, since the search goes by what a node holds and not by
    // where it sits.
    auto recs = activities_from_feed_items({Json{{"node", parse(c.node)}}});
    EXPECT_EQ(ids(recs), c.ids) << c.node;
  }
}

TEST(ActivityFeed, DepthLimitCountsObjectValuesAndListElements) {
  Json node = parse(R"({"id":42,"name":"deep","can_apply":true})");
  // Wraps from the inside out, with objects at even levels and lists at odd ones. Eight levels
  // give four of each, so the limit is tested on both kinds of step.
  auto nest = [](Json inner, int levels) {
    // The outermost level is an object: the feed item.
    for (int i = levels - 1; i >= 0; --i) inner = (i % 2) ? Json::array({inner}) : Json{{"k", inner}};
    return inner;
  };
  // The item itself is depth 0: a node 8 levels below it is found, 9 is not.
  EXPECT_EQ(ids(activities_from_feed_items({nest(node, 8)})), std::vector<std::string>{"42"});
  // One level more and the activity is passed over without an error.
  EXPECT_TRUE(activities_from_feed_items({nest(node, 9)}).empty());
}

// An activity can be listed under several parents. It yields one record, and the parent met first
// stays with it.
TEST(ActivityFeed, SameIdUnderTwoItemsKeepsTheFirst) {
  Json act = parse(R"({"id":5,"name":"x","can_apply":true})");
  auto recs = activities_from_feed_items({item_under({{"name", "P1"}, {"main_activity_id", 1}}, {act}),
                                          item_under({{"name", "P2"}, {"main_activity_id", 2}}, {act})});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].parent_name, "P1");
}

TEST(ActivityFeed, Kinds) {
  struct Case {
    const char* node;
    const char* kind;
  } cases[] = {
      {R"({"has_shop":true,"has_product":true})", "item"},
      {R"({"has_product":1,"has_shop":true})", "shop"},
      {R"({"has_shop":"true"})", "item"},
      {R"({"audition_config":{"item_audition_id":"0","shop_audition_id":99}})", "shop"},
      {R"({"audition_config":{"item_audition_id":8,"shop_audition_id":99}})", "item"},
      {R"({"audition_config":null})", "item"},
      {R"({})", "item"},
  };
  // has_shop decides for "shop" only as a real boolean true, and a real true in has_product
  // overrides it: the number 1 does not, so the second case is a shop. In audition_config an id of
  // "0" counts as absent, and a usable item id goes before a shop id. Whatever is left is an item.
  for (const auto& c : cases) EXPECT_EQ(api::detail::_classify_kind(parse(c.node)), c.kind) << c.node;
  // Null is taken as no configuration, but a string in its place is an error.
  EXPECT_THROW(api::detail::_classify_kind(parse(R"({"audition_config":"x"})")), std::exception);
}

// Parents rank by where they first appear in the feed, not by name or id. Within a parent, what
// can be applied for comes first, then the later deadline.
TEST(ActivityFeed, SortByParentStatusThenLatestDeadline) {
  Json p1 = {{"name", "P1"}, {"main_activity_id", 1}};
  Json p2 = {{"name", "P2"}, {"main_activity_id", 2}};
  auto act = [](int id, bool can, bool applied, long long end) {
    return Json{{"id", id}, {"name", "a" + std::to_string(id)}, {"can_apply", can}, {"has_applied", applied},
                {"apply_end_time", end}};
  };
  std::vector<Json> items = {
      item_under(p1, Json::array()),  // P1 gets position 0 without any activity
      item_under(p2, {act(10, true, false, 100)}),
      item_under(p1, {act(11, false, true, 50), act(12, true, true, 10), act(13, true, true, 20)}),
      Json{{"a", act(14, true, false, 0)}},
  };
  // Under P1, 13 (deadline 20) goes before 12 (10). 11 follows despite its deadline of 50, because
  // it cannot be applied for and status outranks the deadline. 10 belongs to P2, and 14 has no
  // parent and came last.
  EXPECT_EQ(ids(activities_from_feed_items(items)), (std::vector<std::string>{"13", "12", "11", "10", "14"}));
}

// The four share parent, status and deadline, so the sort has nothing to tell them apart and must
// be stable.
TEST(ActivityFeed, EqualKeysKeepTheOrderFound) {
  std::vector<Json> items;
  for (int i = 1; i <= 4; ++i)
    items.push_back(Json{{"a", {{"id", i}, {"name", "x"}, {"can_apply", true}, {"apply_end_time", 7}}}});
  EXPECT_EQ(ids(activities_from_feed_items(items)), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(ActivityFeed, RecordFields) {
  // Covers where a deadline comes from: a zero apply_end_time gives way to the item's end time
  // (300), and a null item time to the shop's (400). A scene is read from the name of a
  // scene_label object, and a plain string or an object without a name leaves it empty.
  auto recs = activities_from_feed_items({parse(R"({"feed_act":{"main_act":{"main_act":{"name":"大促","main_activity_id":"9"}}},
    "list":[
      {"id":1,"name":"直降","can_apply":true,"apply_end_time":0,"item_audition_apply_time":{"end":300},"scene_label":{"name":"新品"}},
      {"id":2,"name":"满减","applied":true,"item_audition_apply_time":null,"shop_audition_apply_time":{"end":400},"scene_label":"x"},
      {"id":3,"name":"坏时间","can_apply":true,"apply_end_time":"明天","has_shop":true},
      {"id":4,"name":"无名场景","can_apply":false,"scene_label":{"label":"x"}}
    ]})")});
  ASSERT_EQ(recs.size(), 4u);
  // Sorted: can-apply 1 (300), can-apply 3 (0), applied-only 2, neither 4.
  EXPECT_EQ(ids(recs), (std::vector<std::string>{"1", "3", "2", "4"}));
  // The dumped text fixes the order of the keys and their types. Both ids are strings although the
  // activity's id came as a number.
  EXPECT_EQ(Json(recs[0]).dump(),
            R"({"id":"1","kind":"item","name":"直降","scene":"新品","apply_end":300,"applied":false,"can_apply":true,"parent_id":"9","parent_name":"大促"})");
  // A deadline that is not a number is no deadline; the listing goes on.
  EXPECT_EQ(recs[1].apply_end, 0);
  EXPECT_EQ(recs[1].kind, "shop");
  // A deadline of 400 is the latest of the four, yet the record is third because it has no
  // can_apply.
  EXPECT_EQ(recs[2].apply_end, 400);
  EXPECT_TRUE(recs[2].applied);
  EXPECT_EQ(recs[2].scene, "");
  EXPECT_EQ(recs[3].scene, "");
  // A record must survive the way to JSON and back without losing a field.
  ActivityRecord back = Json(recs[0]).get<ActivityRecord>();
  EXPECT_EQ(Json(back), Json(recs[0]));
}

// A wrong type where an object belongs stops the whole listing instead of dropping one item. This
// is stricter than for missing data: a null feed_act gives the unknown parent, and a bad
// apply_end_time counts as no deadline, but a string in place of the item_audition_apply_time
// object throws.
TEST(ActivityFeed, UnreadableStructuresFailTheListing) {
  for (const char* item : {R"("just text")", R"({"feed_act":"x"})", R"({"feed_act":{"main_act":[1]}})",
                           R"({"feed_act":{"channel":{"channel":5}}})",
                           R"({"n":{"id":1,"name":"a","can_apply":true,"item_audition_apply_time":"x"}})"}) {
    EXPECT_THROW(activities_from_feed_items({parse(item)}), std::exception) << item;
  }
}

}  // namespace
}  // namespace vantorel
