// The GTK window's menu and error link, read back from its widgets under a
// virtual display: the menu carries the product's name, items without a
// meaning here are insensitive, the error code takes the theme's link colour.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

#include "GtkUI/Frontend.h"

namespace S = Bootstrapper::Shell;

namespace {

// Calls fn on a widget before its descendants, depth first, so a search that keeps its first match
// gets the outermost one.
void Walk(GtkWidget* w, const std::function<void(GtkWidget*)>& fn)
{
    fn(w);
    // A submenu hangs on its item but is not among the item's container children, so the second
    // step alone would miss everything inside the menus.
    if (GTK_IS_MENU_ITEM(w)) {
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
            Walk(sub, fn);
    }
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l; l = l->next)
            Walk(GTK_WIDGET(l->data), fn);
        // Frees the list, which the call made for us; the widgets in it still belong to their
        // container.
        g_list_free(children);
    }
}

// Toplevels without a title, such as the popups that hold menus, are passed over. With several
// titled windows the last one listed is returned, and with none the result is null.
GtkWidget* TheWindow()
{
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_WINDOW(l->data) && gtk_window_get_title(GTK_WINDOW(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(tops);
    return found;
}

class Frontend : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_fe = S::OpenGtkFrontend(nullptr, nullptr);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use m_fe and
        // m_window unchecked.
        ASSERT_TRUE(m_fe) << "no display";
        // A theme of our own, so the link colour is known.
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "*:link { color: #123456; }", -1, nullptr);
        // User priority outranks the theme and the application's own styles, so this colour wins.
        // The screen takes its own reference, which is why ours can be dropped right after.
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_USER);
        g_object_unref(css);
        // The title comes before the search because TheWindow looks for titled windows.
        m_fe->setTitle("Hollowmere Setup");
        m_window = TheWindow();
        ASSERT_TRUE(m_window);
    }

    std::unique_ptr<S::Frontend> m_fe;
    GtkWidget* m_window = nullptr;
};

} // namespace

TEST_F(Frontend, MenuCarriesTheProductNameAndHideOthersIsInsensitive)
{
    GtkWidget* bar = nullptr;
    Walk(m_window, [&](GtkWidget* w) {
        if (!bar && GTK_IS_MENU_BAR(w))
            bar = w;
    });
    ASSERT_TRUE(bar);
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    ASSERT_TRUE(tops);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(tops->data)), "Hollowmere Setup");
    g_list_free(tops);

    // Looking up a missing label in this map would add it as false and pass for an insensitive
    // item. The loop over k_menuTitles therefore asserts that the labels are present before any
    // are looked up.
    std::map<std::string, bool> sensitive;
    Walk(bar, [&](GtkWidget* w) {
        if (GTK_IS_MENU_ITEM(w) && gtk_menu_item_get_label(GTK_MENU_ITEM(w)))
            sensitive[gtk_menu_item_get_label(GTK_MENU_ITEM(w))] = gtk_widget_get_sensitive(w);
    });
    for (const S::MenuTitle& t : S::k_menuTitles)
        ASSERT_TRUE(sensitive.count(t.defaultTitle)) << t.defaultTitle;
    EXPECT_FALSE(sensitive["Hide Others"]);
    EXPECT_TRUE(sensitive["Quit Bootstrapper"]);
    EXPECT_TRUE(sensitive["Hide Bootstrapper"]);
}

TEST_F(Frontend, ErrorCodeTakesTheThemeLinkColourAndStaysPlainText)
{
    // The tags are there on purpose: read as markup they would vanish from the label's text, so
    // finding them again proves the code is set as plain text.
    m_fe->setErrorTexts("It failed.", "<b>CVNPTS0000C</b>");
    GtkWidget* link = nullptr;
    Walk(m_window, [&](GtkWidget* w) {
        if (GTK_IS_BUTTON(w) && std::string(gtk_widget_get_name(w)) == "errorURLButton")
            link = gtk_bin_get_child(GTK_BIN(w));
    });
    ASSERT_TRUE(link && GTK_IS_LABEL(link));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(link)), "<b>CVNPTS0000C</b>");

    PangoAttrList* attrs = gtk_label_get_attributes(GTK_LABEL(link));
    ASSERT_TRUE(attrs);
    // The iterator starts on the first attribute range, so the checks cover the beginning of the
    // label.
    PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
    auto* fg = reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(it, PANGO_ATTR_FOREGROUND));
    ASSERT_TRUE(fg);
    // Pango keeps 16 bits for each channel, so the high byte is compared with the two digits given
    // in the style sheet.
    EXPECT_EQ(fg->color.red >> 8, 0x12);
    EXPECT_EQ(fg->color.green >> 8, 0x34);
    EXPECT_EQ(fg->color.blue >> 8, 0x56);
    EXPECT_TRUE(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE));
    // The iterator is ours to free; the attributes it returned and the list belong to others and
    // are left alone.
    pango_attr_iterator_destroy(it);
}
