/*
 * Tests a store that keeps one serialized reservation state per unit name as a file in a
 * directory. The fixture gives each test a fresh temporary directory; the tests save through the
 * store and then list the directory to see what was really left on disk. Damage is made by writing
 * to the store's own paths behind its back, after which CheckStates has to clean up or throw.
 */
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "StateDirStore.h"
#include "iscsilib/scsi/Reservations.h"

namespace iscsihost {
namespace {

class StateDirStore : public ::testing::Test {
protected:
    StateDirStore() {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/iscsi-state.XXXXXX";
        m_Dir = ::mkdtemp(pattern);
    }
    ~StateDirStore() override {
        // rmdir removes only an empty directory, so the files go first. Names has finished reading
        // the directory before the first unlink.
        for (const std::string& name : Names()) {
            ::unlink((m_Dir + "/" + name).c_str());
        }
        ::rmdir(m_Dir.c_str());
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(m_Dir.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
        }
        return names;
    }
    static std::string State(std::uint32_t generation) {
        iscsilib::target::CReservations::SState state;
        state.Generation = generation;
        state.Aptpl = true;
        return iscsilib::target::CReservations::Serialize(state);
    }

    std::string m_Dir;
};

TEST_F(StateDirStore, SavesOneFilePerUnitAndReadsItBack) {
    CStateDirStore store(m_Dir);
    EXPECT_FALSE(store.Load("file:2049:77").has_value());
    store.Save("file:2049:77", State(1));
    store.Save("file:2049:77", State(2));
    store.Save("iqn.2026-12.org.example:disk0,lun,0", State(3));
    EXPECT_EQ(store.Load("file:2049:77"), State(2));
    EXPECT_EQ(store.Load("iqn.2026-12.org.example:disk0,lun,0"), State(3));
    // Two files, no temporary left behind; names that a file system would mangle are kept
    // apart by their hash.
    EXPECT_EQ(Names().size(), 2u);
    EXPECT_NE(store.PathOf("a/b"), store.PathOf("a_b"));
    EXPECT_NO_THROW(store.CheckStates());
}

TEST_F(StateDirStore, StartRefusesADamagedStateByNameAndRemovesTornTemporaries) {
    CStateDirStore store(m_Dir);
    store.Save("unit", State(5));
    const std::string path = store.PathOf("unit");
    std::ofstream(path + ".tmp") << State(6).substr(0, 10);  // a save killed before its rename
    EXPECT_NO_THROW(store.CheckStates());
    EXPECT_EQ(Names().size(), 1u);

    const std::string whole = State(5);
    // Four characters are missing from the file under its final name, so this damage has to be
    // reported by an exception. The stream is a temporary, flushed and closed at the end of this
    // statement, before CheckStates reads the file.
    std::ofstream(path, std::ios::trunc) << whole.substr(0, whole.size() - 4);
    try {
        store.CheckStates();
        FAIL() << "a torn state was accepted";
    } catch (const CStateError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("state file " + path + " is damaged: "), std::string::npos) << what;
        EXPECT_NE(what.find("checksum"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace iscsihost
