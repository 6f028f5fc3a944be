/*
 * Checks the built-in grant table returned by shipped_grants(), and the scope and glob matching
 * that its answers rest on. The ShippedGrants tests that need the table build their own copy and
 * query it through check(), which gives either a scope pointer, null when the grant has no scope,
 * or a refusal text. Size and order are pinned first, then the answers per window, the refusal
 * wording, the remote context and the URL scopes. The last two tests work on hand-made Scope and
 * Glob values instead.
 */
#include "app_context/grants.hpp"

#include <gtest/gtest.h>

namespace parlix::app_context {
namespace grants_test {

// Only the presence of a result counts, so a grant with a null scope pointer is still allowed. The
// helper takes the window first while check() takes the operation first; both are string views, so
// swapped arguments would compile.
bool allowed(const GrantTable& table, std::string_view window, std::string_view operation) {
  return table.check(operation, window, ExecutionContext::Local).has_value();
}

TEST(ShippedGrants, HoldTheResolvedTableOfEveryCapabilitySet) {
  const GrantTable table = shipped_grants();
  // These numbers hang together: 107 + 110 + 99 = 316 grants over 115 operations. A change to one
  // capability set moves the total as well as that window's count.
  EXPECT_EQ(table.grants.size(), 115u);
  EXPECT_EQ(table.grant_count(), 316u);
  EXPECT_EQ(table.grant_count("main"), 107u);
  EXPECT_EQ(table.grant_count("settings"), 110u);
  EXPECT_EQ(table.grant_count("update"), 99u);
  EXPECT_EQ(table.grant_count("other"), 0u);
  for (const auto& [operation, grants] : table.grants) {
    SCOPED_TRACE(operation);
    // An operation that nobody may call has to be absent from the table; the inner loop would pass
    // silently over an empty list.
    ASSERT_FALSE(grants.empty());
    std::size_t last = 0;
    for (const Grant& grant : grants) {
      EXPECT_EQ(grant.context, ExecutionContext::Local);
      // Fatal on failure, because front() below needs an element.
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_TRUE(grant.webviews.empty());
      // Grants follow the order of the capability sets: "main", then "settings", "update".
      std::size_t order = 0;
      // Finds the capability set whose window label equals the grant's pattern text. Without a
      // match the index ends at the array size, which the assertion after the loop catches.
      while (order < std::size(kCapabilitySets) &&
             kCapabilitySets[order].window != grant.windows.front().pattern()) {
        ++order;
      }
      ASSERT_LT(order, std::size(kCapabilitySets));
      // Equal indexes pass, so grants of one set may stand side by side. Only a step back fails,
      // such as "update" (2) followed by "settings" (1).
      EXPECT_GE(order, last);
      last = order;
    }
  }
}

TEST(ShippedGrants, GiveEachWindowExactlyTheOperationsOfItsSet) {
  const GrantTable table = shipped_grants();
  struct Case {
    std::string_view operation;
    bool main, settings, update;
  };
  // The flags stand in the order main, settings, update: false, true, true for window.close means
  // that only the main window is refused.
  for (const auto& c : {
           Case{"window.show", true, true, true},
           Case{"window.hide", true, true, true},
           Case{"window.start_dragging", true, true, true},
           Case{"event.emit_to", true, true, true},
           Case{"event.listen", true, true, true},
           Case{"log.log", true, true, true},
           Case{"window.cursor_position", true, true, true},
           Case{"tray.set_tooltip", true, true, true},
           Case{"window.set_focus", true, true, false},
           Case{"window.set_size", true, true, false},
           Case{"window.close", false, true, true},
           Case{"window.minimize", false, true, true},
           Case{"window.set_shadow", false, true, false},
           Case{"window.center", true, false, false},
           Case{"window.set_position", true, false, false},
           Case{"window.set_resizable", true, false, false},
           Case{"window.set_panels", true, false, false},
           Case{"webview.create_webview_window", true, false, false},
           Case{"global_shortcut.register", true, true, false},
           Case{"updater.check", true, true, false},
           Case{"autostart.enable", false, true, false},
           Case{"dialog.open", false, true, false},
           Case{"opener.open_url", false, true, true},
           // Nobody sets a native title, downloads or installs through the shell.
           Case{"window.set_title", false, false, false},
           Case{"updater.download", false, false, false},
           Case{"updater.install", false, false, false},
       }) {
    EXPECT_EQ(allowed(table, "main", c.operation), c.main) << c.operation;
    EXPECT_EQ(allowed(table, "settings", c.operation), c.settings) << c.operation;
    EXPECT_EQ(allowed(table, "update", c.operation), c.update) << c.operation;
  }
}

TEST(ShippedGrants, RefuseWithTheOperationAndTheWindowNamed) {
  const GrantTable table = shipped_grants();
  // The two refusals differ: here no grant mentions the operation at all, while window.set_size
  // below is granted to other windows, so that text names the window instead.
  auto missing = table.check("window.set_title", "settings", ExecutionContext::Local);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "shell operation window.set_title is not allowed: no grant names it");
  auto denied = table.check("window.set_size", "update", ExecutionContext::Local);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "shell operation window.set_size is not allowed in window \"update\"");
  // A label that only starts like a granted one is another window.
  EXPECT_FALSE(allowed(table, "main2", "window.show"));
  EXPECT_FALSE(allowed(table, "", "window.show"));
}

TEST(ShippedGrants, RefuseCallsFromOutsideTheApplicationsPages) {
  const GrantTable table = shipped_grants();
  for (std::string_view window : {"main", "settings", "update"}) {
    // The same operation is granted locally to these three windows, so the remote context alone
    // causes the refusal.
    EXPECT_FALSE(table.check("window.show", window, ExecutionContext::Remote)) << window;
  }
}

TEST(ShippedGrants, LetTheUrlOpenerOpenOnlyHttpsAddresses) {
  const GrantTable table = shipped_grants();
  auto settings = table.check("opener.open_url", "settings", ExecutionContext::Local);
  auto update = table.check("opener.open_url", "update", ExecutionContext::Local);
  ASSERT_TRUE(settings && *settings != nullptr);
  ASSERT_TRUE(update && *update != nullptr);
  EXPECT_EQ(table.scopes.size(), 2u);
  // Addresses are compared: the result points into the table's own scopes, so it is usable only
  // while the table lives. The two windows have separate scopes under the keys 1 and 2.
  EXPECT_EQ(*settings, &table.scopes.at(1));
  EXPECT_EQ(*update, &table.scopes.at(2));
  for (const Scope* scope : {*settings, *update}) {
    EXPECT_TRUE(scope->allows("url", "https://example.test/page"));
    // The star also matches an empty rest.
    EXPECT_TRUE(scope->allows("url", "https://"));
    EXPECT_FALSE(scope->allows("url", "http://example.test/"));
    EXPECT_FALSE(scope->allows("url", "mailto:someone@example.test"));
    EXPECT_FALSE(scope->allows("url", "tel:+100"));
    // Matching is case-sensitive, so an upper-case scheme is refused.
    EXPECT_FALSE(scope->allows("url", "HTTPS://example.test/"));
    // The allowed pattern is tied to the name "url"; the same text under another name finds no
    // allowing value.
    EXPECT_FALSE(scope->allows("path", "https://example.test/"));
  }
  auto show = table.check("window.show", "settings", ExecutionContext::Local);
  ASSERT_TRUE(show);
  // Success holding a null pointer means granted without a scope, which differs from a refusal,
  // where there is no value.
  EXPECT_EQ(*show, nullptr);
}

TEST(ShippedGrants, ScopeDenyValuesWinOverAllowValues) {
  // The first list allows and the second denies. The blocked address matches both patterns, so
  // this shows which one decides.
  const Scope scope{{ScopeValue{"url", Glob("https://*")}},
                    {ScopeValue{"url", Glob("https://blocked.test/*")}}};
  EXPECT_TRUE(scope.allows("url", "https://open.test/"));
  EXPECT_FALSE(scope.allows("url", "https://blocked.test/x"));
}

TEST(GlobPattern, MatchesStarsAndSingleCharactersOnly) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  };
  // A pattern has to cover the whole text: in "aXXbYYc" the stars take "XX" and "YY", and without
  // the final "c" the match fails. A question mark needs exactly one character, and brackets are
  // plain text.
  for (const auto& [pattern, text, matches] : {
           Case{"main", "main", true},
           Case{"main", "mainx", false},
           Case{"main", "Main", false},
           Case{"*", "", true},
           Case{"*", "anything", true},
           Case{"https://*", "https://a", true},
           Case{"https://*", "http://a", false},
           Case{"a*b*c", "aXXbYYc", true},
           Case{"a*b*c", "aXXbYY", false},
           Case{"a?c", "abc", true},
           Case{"a?c", "ac", false},
           Case{"**a", "bba", true},
           Case{"[a]", "a", false},
           Case{"[a]", "[a]", true},
       }) {
    EXPECT_EQ(Glob(std::string(pattern)).matches(text), matches) << pattern << " / " << text;
  }
}

}  // namespace grants_test
}  // namespace parlix::app_context
