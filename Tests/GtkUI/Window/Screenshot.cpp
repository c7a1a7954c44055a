// Saves the display's root window as a PNG and fails when it shows nothing but
// one colour (no window drawn).
#include <gtk/gtk.h>

#include <cstdio>

// The status is 2 for a wrong argument count or no display, 1 for a failed capture or save or a
// picture that is too uniform, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 2 || !gtk_init_check(&argc, &argv))
        return 2;
    GdkWindow* root = gdk_get_default_root_window();
    int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (!shot)
        return 1;
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
    if (!saved) {
        std::fprintf(stderr, "%s\n", error ? error->message : "save failed");
        return 1;
    }
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
    long distinct = 0;
    // Samples one pixel in sixteen and compares it with the top left one. Rows can be padded, so
    // the row offset uses the stride and not w * n.
    for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w; x += 4) {
            const guchar* p = px + y * stride + x * n;
            if (p[0] != px[0] || p[1] != px[1] || p[2] != px[2])
                ++distinct;
        }
    g_object_unref(shot);
    std::printf("%dx%d, %ld sampled pixels differ from the corner\n", w, h, distinct);
    // Up to 100 differing samples still count as an empty screen.
    return distinct > 100 ? 0 : 1;
}
