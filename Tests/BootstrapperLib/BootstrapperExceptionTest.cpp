/*
 * Pins down the mapping from numeric error codes to exception classes, identifiers and localized
 * texts. The table test sends codes through throwException and compares every property of what
 * arrives; the second test covers message formatting, language switching and the classes built
 * directly. Both depend on the process-wide localization table, so each selects enUS before
 * reading any text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BootstrapperLib/BootstrapperException.h"
#include "Localization/Localization.h"
#include "Personality/Personality.h"

using namespace Bootstrapper;

namespace {

// Exceptions are thrown as heap pointers, so the catcher owns them; wrapping the pointer here
// frees it at the end of the caller's use. Null means that nothing was thrown.
std::unique_ptr<BootstrapperException> Thrown(int code)
{
    try {
        BootstrapperException::throwException(code);
    } catch (BootstrapperException* e) {
        return std::unique_ptr<BootstrapperException>(e);
    }
    return nullptr;
}

// Gives each table row a plain function pointer for its class test. The cast also accepts derived
// classes, so for the Generic rows it proves little, and the code and identifier checks carry the
// weight.
template <class T>
bool Is(const BootstrapperException* e)
{
    return dynamic_cast<const T*>(e) != nullptr;
}

TEST(BootstrapperException, ErrorTableByCode)
{
    Localization::SetActiveTable("enUS");
    Personality::SetHelpHost("help.test");
    struct Row {
        int code;
        int expectedCode;
        const char* identifier;
        const char* name;
        bool (*isClass)(const BootstrapperException*);
    } rows[] = {
        {-1, 1, "CVNPTS00001", "Generic", Is<BootstrapperException>},
        {0, 1, "CVNPTS00001", "Generic", Is<BootstrapperException>},
        {1, 1, "CVNPTS00001", "Generic", Is<BootstrapperException>},
        {2, 2, "CVNPTS00002", "Connection", Is<BadConnectionException>},
        {3, 3, "CVNPTS00003", "Server", Is<ServerErrorException>},
        {4, 4, "CVNPTS00004", "No_Agent", Is<AgentMissingException>},
        {5, 5, "CVNPTS00005", "No_Client", Is<ClientMissingException>},
        {6, 6, "CVNPTS00006", "Download", Is<DownloadFailedException>},
        {7, 7, "CVNPTS00007", "Agent_Launch", Is<AgentLaunchFailedException>},
        {8, 8, "CVNPTS00008", "Extract_Failed", Is<ExtractionFailedException>},
        {9, 9, "CVNPTS00009", "IO", Is<IOFailedException>},
        {10, 10, "CVNPTS0000A", "Dir_Create", Is<DirectoryCreationFailedException>},
        {11, 11, "CVNPTS0000B", "File_Create", Is<FileCreationFailedException>},
        {12, 12, "CVNPTS0000C", "Client_Launch", Is<ClientLaunchFailedException>},
        {13, 13, "CVNPTS0000D", "Client_Update", Is<ClientUpdateFailedException>},
        {14, 14, "CVNPTS0000E", "File_Write", Is<WriteFileException>},
        {15, 15, "CVNPTS0000F", "File_Open", Is<OpenFileException>},
        {16, 16, "CVNPTS0000G", "Disk_Full", Is<InsufficientDiskException>},
        {17, 17, "CVNPTS0000H", "Admin_Required", Is<FailedToElevateException>},
        {18, 18, "CVNPTS0000J", "Setup_Launch", Is<SetupLaunchFailedException>},
        {19, 1, "CVNPTS00001", "Generic", Is<BootstrapperException>},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        auto e = Thrown(r.code);
        // Must be fatal, since the checks below dereference the pointer.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), r.expectedCode);
        EXPECT_TRUE(r.isClass(e.get()));
        EXPECT_STREQ(e->uid(), r.identifier);
        std::string name = r.name;
        EXPECT_EQ(e->ei()->titleKey, "Err_" + name + "_Title");
        EXPECT_EQ(e->ei()->bodyKey, "Err_" + name + "_Body");
        EXPECT_EQ(e->ei()->urlKey, "Err_" + name + "_URL");
        EXPECT_EQ(e->body(), "{Err_" + name + "_Body}"); // the tables hold no bodies
        EXPECT_EQ(GetErrorUrl("enUS", e->uid()),
                  std::string("http://enUS.help.test/GTAL/enUS/setup/error/") + r.identifier);
        // The title for code 10 has a place for a path, so its message differs from the raw table
        // text; the next test checks it.
        if (r.code != 10) {
            EXPECT_EQ(std::string(e->what()), Localization::GetUIString(e->ei()->titleKey));
        }
    }
    // Slot 0 holds empty strings, so code 0 has to be mapped to 1 before the lookup.
    EXPECT_STREQ(Error::errors[0].identifier, "");
    EXPECT_STREQ(Error::errors[0].titleKey, "");
    Personality::SetHelpHost("");
}

TEST(BootstrapperException, TitlesAndDetails)
{
    Localization::SetActiveTable("enUS");
    // Thrown by code alone, the exception has no path to show, which leaves the quotes empty.
    auto dir = Thrown(10);
    EXPECT_STREQ(dir->what(), "Failed to create a required directory(\"\"). Please make sure you are running this "
                              "program as an administrator and try again.");
    EXPECT_STREQ(Thrown(2)->what(), "We could not connect to the gatherhall patch service. Please check your "
                                    "internet connection and try again.");

    // A path is put in as it stands, never read as a format.
    DirectoryCreationFailedException withPath("/tmp/100%s %n%d");
    EXPECT_STREQ(withPath.what(), "Failed to create a required directory(\"/tmp/100%s %n%d\"). Please make sure you "
                                  "are running this program as an administrator and try again.");
    EXPECT_STREQ(withPath.text(), "/tmp/100%s %n%d");

    IOFailedException io("Failed to rename temporary files or folders..");
    EXPECT_EQ(std::string(io.what()), Localization::GetUIString("Err_IO_Title"));
    FileCreationFailedException file("/x/y");
    EXPECT_EQ(std::string(file.what()), Localization::GetUIString("Err_File_Create_Title"));

    // However long the path, the whole message is cut to 1023 characters.
    std::string longPath(3000, 'p');
    DirectoryCreationFailedException longOne(longPath.c_str());
    EXPECT_EQ(std::string(longOne.what()).size(), 1023u);

    Localization::SetActiveTable("German");
    // This object was built, and already asked for its text, under enUS. German quotes now show
    // that the message is composed anew from the active table on each call.
    EXPECT_NE(std::string(withPath.what()).find("(„/tmp/100%s %n%d“)"), std::string::npos);
    Localization::SetActiveTable("enUS");

    // The update classes report the generic code and keep the agent's number.
    UpdateFailureException failure(902);
    UpdateImpededException impeded(803);
    EXPECT_EQ(failure.code(), 1);
    EXPECT_EQ(failure.details(), 902);
    EXPECT_EQ(impeded.code(), 1);
    EXPECT_EQ(impeded.details(), 803);
    // Both update classes report code 1, so a handler holding a base pointer can tell them apart
    // only by type.
    const BootstrapperException* base = &failure;
    EXPECT_NE(dynamic_cast<const UpdateFailureException*>(base), nullptr);
    EXPECT_EQ(dynamic_cast<const UpdateImpededException*>(base), nullptr);
    EXPECT_EQ(ClientInstallFailedException().code(), 1);

    // Catchable as the standard exception too.
    try {
        // Thrown by value here: a thrown pointer would not match a handler for a std::exception
        // reference.
        throw ServerErrorException();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Server error occurred.");
    }
}

} // namespace
