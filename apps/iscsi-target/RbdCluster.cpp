#include "RbdCluster.h"

#include <cstring>
#include <future>
#include <rados/librados.h>
#include <stdexcept>
#include <thread>

namespace iscsihost {
namespace {

std::string Text(int rc) {
    return std::strerror(rc < 0 ? -rc : rc);
}

void Set(rados_t cluster, const char* key, const std::string& value) {
    const int rc = rados_conf_set(cluster, key, value.c_str());
    if (rc < 0) {
        throw std::runtime_error(std::string("cannot set ") + key + ": " + Text(rc));
    }
}

}  // namespace

CRbdCluster::CRbdCluster(const SRbdSettings& settings) : m_Settings(settings) {
    rados_t cluster = nullptr;
    int rc = rados_create(&cluster, settings.clientId.c_str());
    if (rc < 0) {
        throw std::runtime_error("cannot create a cluster handle: " + Text(rc));
    }
    try {
        rc = rados_conf_read_file(cluster,
                                  settings.confFile.empty() ? nullptr : settings.confFile.c_str());
        if (rc < 0) {
            throw std::runtime_error(
                "cannot read the Ceph configuration " +
                (settings.confFile.empty() ? std::string("(default)") : settings.confFile) + ": " +
                Text(rc));
        }
        if (!settings.keyring.empty()) {
            Set(cluster, "keyring", settings.keyring);
        }
        // A cluster that goes away must turn into failed commands, never into commands that
        // wait for ever: every operation and the connection itself are bounded.
        const std::string seconds = std::to_string(settings.timeout.count());
        Set(cluster, "rados_osd_op_timeout", seconds);
        Set(cluster, "rados_mon_op_timeout", seconds);
        Set(cluster, "client_mount_timeout", seconds);
        // Writes are in the cluster when they complete: the unit has no volatile cache.
        Set(cluster, "rbd_cache", "false");
        rc = rados_connect(cluster);
        if (rc < 0) {
            throw std::runtime_error("cannot connect to the Ceph cluster: " + Text(rc));
        }
        char fsid[64] = {};
        if (rados_cluster_fsid(cluster, fsid, sizeof(fsid)) >= 0) {
            m_Fsid = fsid;
        }
    } catch (...) {
        rados_shutdown(cluster);
        throw;
    }
    m_Handle = cluster;
}

CRbdCluster::~CRbdCluster() {
    if (m_Abandoned) {
        return;  // librados still holds an image it could not close; the process ends anyway
    }
    // Shut down on a thread of its own, so that an unreachable cluster bounds the wait.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([cluster = static_cast<rados_t>(m_Handle), finished] {
        rados_shutdown(cluster);
        finished->set_value();
    }).detach();
    done.wait_for(m_Settings.timeout);
}

}  // namespace iscsihost
