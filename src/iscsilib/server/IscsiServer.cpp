/*
 * Hands the calls on the public server class to CIscsiServerImpl, which owns the listeners, loops
 * and sessions and does the work.
 */
#include "iscsilib/IscsiServer.h"

#include "iscsilib/server/IscsiServerImpl.h"

namespace iscsilib::target {
namespace {

// With no listen addresses set, CIscsiServerImpl tries the ports in order and leaves out the upper
// one: 3260 and 3262 try 3260, then 3261.
SServerSettings PortRange(int lower, int upper) {
    SServerSettings settings;
    settings.lowerPort = lower;
    settings.upperPort = upper;
    return settings;
}

}  // namespace

CIscsiServer::CIscsiServer(int lower, int upper) : CIscsiServer(PortRange(lower, upper)) {}

// The sockets are listening and the server thread has been created when this returns; settings out
// of range or no free port raise from here.
CIscsiServer::CIscsiServer(const SServerSettings& settings)
    : m_Impl(std::make_unique<CIscsiServerImpl>(settings)) {}

// Defaulted here, where CIscsiServerImpl is a complete type, because the unique_ptr must be able
// to delete it.
CIscsiServer::~CIscsiServer() = default;

int CIscsiServer::GetPort() const {
    return m_Impl->GetPort();
}

std::vector<CIscsiServer::SEndpoint> CIscsiServer::GetEndpoints() const {
    return m_Impl->GetEndpoints();
}

void CIscsiServer::RegisterTarget(std::shared_ptr<CIscsiTarget> target) {
    m_Impl->RegisterTarget(std::move(target));
}

void CIscsiServer::UnregisterTarget(const std::string& name) {
    m_Impl->UnregisterTarget(name);
}

CIscsiServer::SStats CIscsiServer::GetStats() const {
    return m_Impl->GetStats();
}

std::vector<std::shared_ptr<CIscsiTarget>> CIscsiServer::GetTargets() const {
    return m_Impl->GetTargets();
}

std::shared_ptr<CIscsiTarget> CIscsiServer::FindTarget(const std::string& name) const {
    return m_Impl->FindTarget(name);
}

std::vector<CIscsiServer::SSessionInfo> CIscsiServer::GetSessions() const {
    return m_Impl->GetSessions();
}

void CIscsiServer::SetDiscoveryChap(const SChapSettings& chap) {
    m_Impl->SetDiscoveryChap(chap);
}

bool CIscsiServer::CloseSession(unsigned short tsih) {
    return m_Impl->CloseSession(tsih);
}

void CIscsiServer::SetAccessState(unsigned short portalGroupTag, EAccessState state) {
    m_Impl->SetAccessState(portalGroupTag, state);
}

EAccessState CIscsiServer::GetAccessState(unsigned short portalGroupTag) const {
    return m_Impl->GetAccessState(portalGroupTag);
}

}  // namespace iscsilib::target
