// Stands in for the launcher client: writes its argument vector (each
// argument followed by a NUL) into "launched.args" beside its bundle.
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    fs::path folder = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
    std::string file = (folder / "launched.args").string();
    std::string tmp = file + ".part";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        for (int i = 0; i < argc; ++i)
            std::fwrite(argv[i], 1, std::char_traits<char>::length(argv[i]) + 1, f);
        std::fclose(f);
        std::rename(tmp.c_str(), file.c_str());
    }
    return 0;
}
