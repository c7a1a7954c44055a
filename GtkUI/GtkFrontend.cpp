// The GTK 3 window: a menu bar and a stack with the progress page (label and
// bar) and the error page (message, help button, link-styled code button).
#include <gtk/gtk.h>

#include <cstring>

#include "GtkUI/Frontend.h"
#include "Localization/Localization.h"

namespace Bootstrapper::Shell {

namespace {

constexpr int k_width = 420;

// The item with that title in the menu, else depth first in item order the
// result of searching each item's submenu; null when none.
GtkMenuItem* FindMenuItem(GtkMenuShell* menu, const char* title)
{
    // The returned list is a fresh copy of the container's child list. Its links belong to this
    // function and are freed at the end, while the items stay owned by the menu.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkMenuItem* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) {
        if (!GTK_IS_MENU_ITEM(l->data))
            continue;
        GtkMenuItem* item = GTK_MENU_ITEM(l->data);
        const char* label = gtk_menu_item_get_label(item);
        if (label && std::strcmp(label, title) == 0)
            found = item;
    }
    // Submenus are searched in a second pass, after the items of this level, so a match here wins
    // over one deeper down. The menu bar holds just the application item, so the five titled items
    // are found through this pass.
    for (GList* l = children; l && !found; l = l->next) {
        if (!GTK_IS_MENU_ITEM(l->data))
            continue;
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data));
        if (sub)
            found = FindMenuItem(GTK_MENU_SHELL(sub), title);
    }
    g_list_free(children);
    return found;
}

// The colour the theme gives links (its :link state), so the error code reads
// on light and dark themes alike.
GdkRGBA ThemeLinkColour(GtkWidget* widget)
{
    GtkStyleContext* ctx = gtk_widget_get_style_context(widget);
    // The style context belongs to the widget, so the switch to the link state is bracketed by
    // save and restore. Without the restore the widget itself would go on being styled as a link.
    gtk_style_context_save(ctx);
    gtk_style_context_set_state(ctx, GTK_STATE_FLAG_LINK);
    GdkRGBA colour;
    gtk_style_context_get_color(ctx, GTK_STATE_FLAG_LINK, &colour);
    gtk_style_context_restore(ctx);
    return colour;
}

// Window controller on GTK widgets, driven from two sides. Calls from outside switch the stack
// between its two pages and fill in their texts, while GTK signals arrive in the static callbacks,
// which get this object as user data and pass the request on to m_handlers. The window is created
// hidden and first appears when a page is shown. run() blocks in the GTK main loop with a timer
// calling the tick, until terminate() or an accepted quit item ends the loop.
class GtkFrontend final : public Frontend {
public:
    GtkFrontend()
    {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(m_window), k_width, -1);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDelete), this);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(m_window), box);
        m_menuBar = gtk_menu_bar_new();
        BuildMenu();
        gtk_box_pack_start(GTK_BOX(box), m_menuBar, FALSE, FALSE, 0);

        m_stack = gtk_stack_new();
        // A homogeneous stack takes the size of its larger page, so switching between progress and
        // error does not by itself change the window's size.
        gtk_stack_set_homogeneous(GTK_STACK(m_stack), TRUE);
        gtk_container_set_border_width(GTK_CONTAINER(m_stack), 16);
        gtk_box_pack_start(GTK_BOX(box), m_stack, TRUE, TRUE, 0);

        GtkWidget* progress = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_valign(progress, GTK_ALIGN_CENTER);
        m_progressLabel = gtk_label_new("");
        gtk_widget_set_name(m_progressLabel, "progressLabel");
        PangoAttrList* attrs = pango_attr_list_new();
        // Pango counts font sizes in 1/PANGO_SCALE of a point, so this is a 20 point label.
        pango_attr_list_insert(attrs, pango_attr_size_new(20 * PANGO_SCALE));
        gtk_label_set_attributes(GTK_LABEL(m_progressLabel), attrs);
        pango_attr_list_unref(attrs);
        m_progressBar = gtk_progress_bar_new();
        gtk_widget_set_name(m_progressBar, "progressBar");
        gtk_box_pack_start(GTK_BOX(progress), m_progressLabel, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(progress), m_progressBar, FALSE, FALSE, 0);
        gtk_stack_add_named(GTK_STACK(m_stack), progress, "progress");

        GtkWidget* error = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        m_errorLabel = gtk_label_new("");
        gtk_widget_set_name(m_errorLabel, "errorLabel");
        gtk_label_set_line_wrap(GTK_LABEL(m_errorLabel), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(m_errorLabel), 50);
        gtk_label_set_xalign(GTK_LABEL(m_errorLabel), 0);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        m_helpButton = gtk_button_new_with_label("?");
        gtk_widget_set_name(m_helpButton, "errorHelpButton");
        g_signal_connect(m_helpButton, "clicked", G_CALLBACK(OnHelp), this);
        m_urlButton = gtk_button_new();
        gtk_widget_set_name(m_urlButton, "errorURLButton");
        gtk_button_set_relief(GTK_BUTTON(m_urlButton), GTK_RELIEF_NONE);
        m_urlLabel = gtk_label_new("");
        gtk_container_add(GTK_CONTAINER(m_urlButton), m_urlLabel);
        // The code button shares its callback with the "?" button: a click on either opens the
        // same help.
        g_signal_connect(m_urlButton, "clicked", G_CALLBACK(OnHelp), this);
        gtk_box_pack_start(GTK_BOX(row), m_helpButton, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), m_urlButton, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(error), m_errorLabel, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(error), row, FALSE, FALSE, 0);
        gtk_stack_add_named(GTK_STACK(m_stack), error, "error");

        // Shows the contents but not the window, which stays hidden until a page is requested. The
        // pages must be visible by then, since a GtkStack switches only to a visible child.
        gtk_widget_show_all(box);
    }

    // The timer goes first, because its callback holds a raw pointer to this object. Destroying
    // the window also destroys the widgets packed in it, and it does not raise "delete-event", so
    // no close request is recorded here.
    ~GtkFrontend() override
    {
        if (m_timer)
            g_source_remove(m_timer);
        if (m_window)
            gtk_widget_destroy(m_window);
    }

    // The application menu carries the product's name, as the window does.
    void setTitle(const std::string& title) override
    {
        gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(m_appItem), title.c_str());
    }

    void localizeMenu() override
    {
        // Items are looked up by their default title, so an item that already carries a different,
        // localized label is not found by a second call. An entry without a matching item is
        // skipped.
        for (const MenuTitle& t : k_menuTitles) {
            GtkMenuItem* item = FindMenuItem(GTK_MENU_SHELL(m_menuBar), t.defaultTitle);
            if (!item)
                continue;
            std::string text = Localization::GetUIString(t.key);
            // A GTK submenu carries no title of its own; the item's label is it.
            gtk_menu_item_set_label(item, text.c_str());
        }
    }

    // Replaces the whole set. The callbacks test a handler before calling it, so a signal that
    // arrives before this call does nothing.
    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }

    void post(std::function<void()> fn) override
    {
        // The function must outlive this call, so it moves to the heap and the source owns it. The
        // destroy notifier deletes it when the source goes away, whether or not it has run.
        auto* heap = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                // One run per post: the source removes itself, which also triggers the delete.
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    void run(const std::function<void()>& tick) override
    {
        m_tick = tick;
        m_timer = g_timeout_add(1, OnTimer, this);
        gtk_main();
        // OnTimer never ends its own source, so the id is still valid here. Zeroing it keeps the
        // destructor from removing the source a second time.
        if (m_timer) {
            g_source_remove(m_timer);
            m_timer = 0;
        }
    }

    // Unlike the error page, this centres and raises the window on every call.
    void showProgressPage() override
    {
        gtk_stack_set_visible_child_name(GTK_STACK(m_stack), "progress");
        gtk_window_set_role(GTK_WINDOW(m_window), "progress");
        gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
        gtk_widget_show(m_window);
        gtk_window_present(GTK_WINDOW(m_window));
    }

    void showErrorPage(bool firstShow) override
    {
        gtk_stack_set_visible_child_name(GTK_STACK(m_stack), "error");
        gtk_window_set_role(GTK_WINDOW(m_window), "error");
        // Later calls only swap the page and role, so a window the user has moved or minimized
        // stays as it is.
        if (firstShow) {
            gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
            gtk_widget_show(m_window);
            gtk_window_present(GTK_WINDOW(m_window));
        }
    }

    void setProgressLabel(const std::string& text) override
    {
        gtk_label_set_text(GTK_LABEL(m_progressLabel), text.c_str());
    }

    void setProgressBar(float percent) override
    {
        double f = percent / 100.0;
        // GTK expects a fraction from 0 to 1, so out-of-range values are clamped: 37.5 percent
        // gives 0.375, 130 gives 1 and -5 gives 0.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progressBar), f < 0 ? 0 : f > 1 ? 1 : f);
    }

    void setErrorTexts(const std::string& message, const std::string& codeLink) override
    {
        gtk_label_set_text(GTK_LABEL(m_errorLabel), message.c_str());
        // The theme's link colour, underlined; attributes, so the text is never markup.
        gtk_label_set_text(GTK_LABEL(m_urlLabel), codeLink.c_str());
        // Read again on every call, so the colour follows a theme changed since the last error.
        GdkRGBA link = ThemeLinkColour(m_urlLabel);
        // GdkRGBA channels run from 0 to 1 and Pango's from 0 to 65535: 0.5 becomes 32767.
        // Clamping first keeps the conversion to 16 bits from wrapping.
        auto channel = [](double v) { return guint16(v < 0 ? 0 : v > 1 ? 0xFFFF : v * 0xFFFF); };
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_attr_list_insert(attrs, pango_attr_foreground_new(channel(link.red), channel(link.green),
                                                                channel(link.blue)));
        pango_attr_list_insert(attrs, pango_attr_underline_color_new(channel(link.red), channel(link.green),
                                                                     channel(link.blue)));
        gtk_label_set_attributes(GTK_LABEL(m_urlLabel), attrs);
        // The label keeps its own reference to the list, so the local one is dropped.
        pango_attr_list_unref(attrs);
    }

    // Hiding keeps the widgets alive, so later calls on this object still find them. The
    // destructor destroys them.
    void closeWindow() override { gtk_widget_hide(m_window); }

    // Makes gtk_main() in run() return, so it has to be called while that loop is running. The
    // flag has no effect here.
    void terminate(bool) override { gtk_main_quit(); }

private:
    // Runs from the constructor once m_menuBar exists. Titles and callbacks are paired by position
    // in k_menuTitles, so reordering that table would attach the wrong action to a title.
    void BuildMenu()
    {
        // Titled with the product's name once the window is (setTitle).
        m_appItem = gtk_menu_item_new_with_label("");
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(m_appItem), menu);
        auto add = [&](const char* title, GCallback cb) {
            GtkWidget* item = gtk_menu_item_new_with_label(title);
            // With no callback the item is left unconnected.
            if (cb)
                g_signal_connect(item, "activate", cb, this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            return item;
        };
        add(k_menuTitles[0].defaultTitle, G_CALLBACK(OnAbout));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        add(k_menuTitles[1].defaultTitle, G_CALLBACK(OnHide));
        // Hiding other programs' windows has no meaning here: shown, but insensitive.
        gtk_widget_set_sensitive(add(k_menuTitles[2].defaultTitle, nullptr), FALSE);
        add(k_menuTitles[3].defaultTitle, G_CALLBACK(OnShowAll));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        add(k_menuTitles[4].defaultTitle, G_CALLBACK(OnQuit));
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menuBar), m_appItem);
    }

    static gboolean OnTimer(gpointer self)
    {
        auto* fe = static_cast<GtkFrontend*>(self);
        // An empty std::function would throw when called, hence the test.
        if (fe->m_tick)
            fe->m_tick();
        return G_SOURCE_CONTINUE;
    }

    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self)
    {
        auto* fe = static_cast<GtkFrontend*>(self);
        // The handler only records the request. Returning FALSE would let GTK destroy the window
        // and leave m_window and the widget pointers dangling.
        if (fe->m_handlers.closeBox)
            fe->m_handlers.closeBox();
        return TRUE; // the window stays until the state machine closes it
    }

    static void OnQuit(GtkMenuItem*, gpointer self)
    {
        auto* fe = static_cast<GtkFrontend*>(self);
        // True from the handler ends the main loop at once. On false, or with no handler set, the
        // loop keeps running and a later terminate() can end it.
        if (fe->m_handlers.quitItem && fe->m_handlers.quitItem())
            gtk_main_quit();
    }

    static void OnHelp(GtkButton*, gpointer self)
    {
        auto* fe = static_cast<GtkFrontend*>(self);
        if (fe->m_handlers.helpClicked)
            fe->m_handlers.helpClicked();
    }

    static void OnAbout(GtkMenuItem*, gpointer self)
    {
        auto* fe = static_cast<GtkFrontend*>(self);
        const char* title = gtk_window_get_title(GTK_WINDOW(fe->m_window));
        // The title is null until setTitle has run, hence the fallback. The final nullptr ends the
        // variable list of property names and values.
        gtk_show_about_dialog(GTK_WINDOW(fe->m_window), "program-name", title ? title : "", nullptr);
    }

    static void OnHide(GtkMenuItem*, gpointer self)
    {
        gtk_window_iconify(GTK_WINDOW(static_cast<GtkFrontend*>(self)->m_window));
    }

    static void OnShowAll(GtkMenuItem*, gpointer self)
    {
        gtk_window_deiconify(GTK_WINDOW(static_cast<GtkFrontend*>(self)->m_window));
    }

    // Plain pointers to widgets that GTK owns. They are valid until the destructor destroys the
    // window.
    GtkWidget* m_window = nullptr;
    GtkWidget* m_menuBar = nullptr;
    GtkWidget* m_appItem = nullptr;
    GtkWidget* m_stack = nullptr;
    GtkWidget* m_progressLabel = nullptr;
    GtkWidget* m_progressBar = nullptr;
    GtkWidget* m_errorLabel = nullptr;
    GtkWidget* m_helpButton = nullptr;
    GtkWidget* m_urlButton = nullptr;
    GtkWidget* m_urlLabel = nullptr;
    // Source id of the running timer, 0 when there is none.
    guint m_timer = 0;
    Handlers m_handlers;
    std::function<void()> m_tick;
};

} // namespace

std::unique_ptr<Frontend> OpenGtkFrontend(int* argc, char*** argv)
{
    // Must succeed before any widget is created. Unlike gtk_init, it reports a missing display
    // instead of ending the process, which lets the caller fall back to the terminal. It may also
    // remove GTK's own options from argc and argv.
    if (!gtk_init_check(argc, argv))
        return nullptr;
    return std::make_unique<GtkFrontend>();
}

} // namespace Bootstrapper::Shell
