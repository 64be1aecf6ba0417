/*
 * Decides which I_T nexuses may use a logical unit, from persistent registrations and reservations
 * and from the older RESERVE and RELEASE. CheckAccess answers for a command, while
 * PersistentReserveOut, Reserve and Release change the state and PersistentReserveIn reports it. A
 * persistent change is made on a copy, passed to Commit, which saves it when it must outlive a
 * restart, and then announced through unit attentions. One mutex guards the state; an atomic flag
 * lets a unit without registrations or reservations skip it. Setup restores saved state once,
 * before ForUnit gives the object to a caller.
 */
#include "iscsilib/scsi/Reservations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "iscsilib/IscsiTarget.h"
#include "iscsilib/ScsiExc.h"
#include "iscsilib/scsi/SharedState.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

namespace {

// PERSISTENT RESERVE IN service actions (SPC-4 6.15.1).
constexpr unsigned int kReadKeys = 0x00;
constexpr unsigned int kReadReservation = 0x01;
constexpr unsigned int kReportCapabilities = 0x02;
constexpr unsigned int kReadFullStatus = 0x03;

// PERSISTENT RESERVE OUT service actions (SPC-4 6.16.2).
constexpr unsigned int kRegister = 0x00;
constexpr unsigned int kReserve = 0x01;
constexpr unsigned int kRelease = 0x02;
constexpr unsigned int kClear = 0x03;
constexpr unsigned int kPreempt = 0x04;
constexpr unsigned int kPreemptAndAbort = 0x05;
constexpr unsigned int kRegisterAndIgnoreExistingKey = 0x06;
constexpr unsigned int kRegisterAndMove = 0x07;

// Two eight-byte keys and eight more bytes. REGISTER AND MOVE appends a TransportID; the other
// service actions must send exactly this length.
constexpr std::size_t kBasicParameterListLength = 24;

// Parse compares the whole first line with this, so a changed text makes states saved earlier
// unreadable.
const char kStateHeader[] = "iscsilib persistent reservations 1";

// Being noreturn lets a case in CheckAccess end with this call without falling into the next one.
[[noreturn]] void Conflict(const char* why) {
    throw CScsiExc(CScsiExc::ReservationConflict, why);
}

// PersistentReserveOut and Parse both check with this before a reservation is set, so a reserved
// state has one of these six types.
bool IsValidType(unsigned int type) {
    return type == CReservations::WriteExclusive || type == CReservations::ExclusiveAccess ||
           type == CReservations::WriteExclusiveRegistrantsOnly ||
           type == CReservations::ExclusiveAccessRegistrantsOnly ||
           type == CReservations::WriteExclusiveAllRegistrants ||
           type == CReservations::ExclusiveAccessAllRegistrants;
}

bool IsAllRegistrants(unsigned int type) {
    return type == CReservations::WriteExclusiveAllRegistrants ||
           type == CReservations::ExclusiveAccessAllRegistrants;
}

// Registrants only and all registrants: every registered nexus may access the medium.
bool AdmitsRegistrants(unsigned int type) {
    // Relies on the numeric order of the type codes: 1 and 3 admit the holder alone, 5 to 8 the
    // registrants too. The argument must already be a valid type.
    return type >= CReservations::WriteExclusiveRegistrantsOnly;
}

bool IsWriteExclusive(unsigned int type) {
    return type == CReservations::WriteExclusive ||
           type == CReservations::WriteExclusiveRegistrantsOnly ||
           type == CReservations::WriteExclusiveAllRegistrants;
}

// Reads width bytes, at most eight, most significant first: 01 02 gives 258. The caller must have
// checked that the bytes exist.
std::uint64_t GetBe(const char* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Without the cast a byte of 0x80 or more could be sign-extended and overwrite the higher
        // bits.
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// Appends the low width bytes of value, most significant first: 16 in four bytes becomes 00 00 00
// 10. Higher bits are dropped.
void PutBe(cnt::array_t<char>& buffer, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        const char byte = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
        buffer.append(&byte, 1);
    }
}

void PutZeros(cnt::array_t<char>& buffer, std::size_t count) {
    static const char kZeros[32] = {};
    while (count != 0) {
        const std::size_t n = std::min(count, sizeof(kZeros));
        buffer.append(kZeros, n);
        count -= n;
    }
}

// The iSCSI TransportID of an initiator port (SPC-4 7.6.4.6, format 01b): the port name with
// a terminating zero, padded to a multiple of four bytes.
void PutTransportId(cnt::array_t<char>& buffer, const SItNexus& nexus) {
    // The length field leaves out the four header bytes. A port name of 45 characters needs 46
    // with its zero, is padded to 48 and takes 52 bytes in all.
    std::size_t length = nexus.InitiatorPort.size() + 1;
    length = (length + 3) / 4 * 4;
    length = std::max<std::size_t>(length, 16);  // 20 bytes at least with the header
    PutBe(buffer, 0x45, 1);                      // format 01b, protocol identifier 5 (iSCSI)
    PutBe(buffer, 0, 1);
    PutBe(buffer, length, 2);
    buffer.append(nexus.InitiatorPort.data(), nexus.InitiatorPort.size());
    PutZeros(buffer, length - nexus.InitiatorPort.size());
}

// The initiator port a TransportID names; only the port form (format 01b) names one nexus.
std::string ParseTransportId(const char* bytes, std::size_t length) {
    // The length test comes first because the four header bytes are read below.
    if (length < 4 || (static_cast<unsigned char>(bytes[0]) & 0x0F) != 0x05) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList, "Not an iSCSI TransportID.");
    }
    if ((static_cast<unsigned char>(bytes[0]) >> 6) != 0x01) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                       "TransportID without the initiator port's ISID.");
    }
    // The declared length excludes the header, so 52 bytes available allow at most 48 declared.
    const std::size_t declared = GetBe(bytes + 2, 2);
    if (declared + 4 > length) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList, "TransportID beyond its list.");
    }
    const char* name = bytes + 4;
    // The search for the terminating zero stays within the declared bytes; finding none gives size
    // equal to declared, which is refused below.
    const std::size_t size = strnlen(name, declared);
    std::string port(name, size);
    // The name before the separator must not be empty, and exactly twelve characters must follow
    // the separator's five.
    const std::size_t separator = port.find(",i,0x");
    if (size == declared || separator == std::string::npos || separator == 0 ||
        port.size() != separator + 5 + 12) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList, "Malformed iSCSI initiator port.");
    }
    // Lower case matches what SItNexus::Make builds. Otherwise a moved reservation would belong to
    // a nexus that no session compares equal to.
    std::transform(port.begin(), port.end(), port.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return port;
}

// Serialize writes this hash and Parse recomputes it, so both must keep the same algorithm for
// saved states to stay readable.
std::uint32_t Checksum(const std::string& text) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return hash;
}

}  // namespace

// Units with the same storage key are meant to share one object. Identity and store count only for
// the call that runs Setup; later callers get the existing object and their arguments are ignored.
std::shared_ptr<CReservations> CReservations::ForUnit(const std::shared_ptr<ILunDevice>& unit,
                                                      const std::string& identity,
                                                      std::shared_ptr<IReservationStore> store) {
    const std::string key = unit->GetCapabilities().storageKey;
    // Keeps the once flag beside the object it protects, so both are shared and live together.
    struct SHolder {
        std::once_flag Once;
        std::shared_ptr<CReservations> Reservations = std::make_shared<CReservations>();
    };
    const auto holder = SharedStateFor<SHolder>(unit, key);
    // Sessions arriving together wait here until the first has loaded the saved state; none can
    // see the unit unreserved while loading is still under way.
    std::call_once(holder->Once, [&] {
        holder->Reservations->Setup(CUnitAttentions::ForUnit(unit), identity, std::move(store));
    });
    return holder->Reservations;
}

std::shared_ptr<CReservations> CReservations::ForLun(const CIscsiTarget& target,
                                                     unsigned long lun,
                                                     const std::shared_ptr<ILunDevice>& unit) {
    // The identity names the saved state, so it must be the same after a restart, which an
    // object's address would not be. Without a storage key, LUN 3 of target T becomes "T,lun,3".
    std::string identity = unit->GetCapabilities().storageKey;
    if (identity.empty()) {
        identity = target.GetTargetName() + ",lun," + std::to_string(lun);
    }
    return ForUnit(unit, identity, target.GetReservationStore());
}

// Runs once, from ForUnit. Without a store the state lives in memory only, and APTPL is refused
// later.
void CReservations::Setup(const std::shared_ptr<CUnitAttentions>& attentions,
                          const std::string& identity,
                          std::shared_ptr<IReservationStore> store) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Attentions = attentions;
    m_Identity = identity;
    m_Store = std::move(store);
    if (!m_Store) {
        return;
    }
    try {
        // An empty result means nothing was saved and leaves the initial state.
        if (const std::optional<std::string> saved = m_Store->Load(m_Identity)) {
            m_State = Parse(*saved);
            UpdateAny();
        }
    } catch (const std::exception& e) {
        IscsiLog().err("The persistent reservations of logical unit [" + m_Identity +
                           "] could not be read; it starts without any.",
                       e);
        // A failed load does not stop the unit from being served. The state is put back to empty
        // so that nothing half-read remains.
        m_State = SState{};
    }
}

// Call with m_Mutex held after a change to the registrations, the persistent reservation or the
// RESERVE holder. A stale false would make CheckAccess let commands through unchecked.
void CReservations::UpdateAny() {
    m_Any.store(!m_State.Registrations.empty() || m_State.Reserved || m_ReserveHolder.has_value());
}

// Gives the index in the state passed in, or -1. Pass the copy being edited when working on one;
// an erase makes earlier indexes stale.
int CReservations::Find(const SState& state, const SItNexus& nexus) const {
    for (std::size_t i = 0; i < state.Registrations.size(); ++i) {
        if (state.Registrations[i].Nexus == nexus) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Under an all-registrants type every registered nexus is a holder and the Holder field is not
// consulted; otherwise only the nexus recorded there is.
bool CReservations::IsHolder(const SState& state, const SItNexus& nexus) const {
    if (!state.Reserved) {
        return false;
    }
    return IsAllRegistrants(state.Type) ? Find(state, nexus) >= 0 : state.Holder == nexus;
}

// Returns when the command may run and throws a reservation conflict otherwise. The RESERVE holder
// is tested first, then the persistent reservation, whose holder passes whatever the access.
void CReservations::CheckAccess(const SItNexus& nexus, EAccess access) const {
    // Spares commands the mutex while there is nothing to enforce. Registrations alone also set
    // the flag, though they restrict nothing without a reservation.
    if (!m_Any.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A RESERVE reservation keeps every other nexus out but for the commands that must
    // always work (SPC-2 5.5.1); RELEASE from them is answered GOOD by Release.
    if (m_ReserveHolder && *m_ReserveHolder != nexus && access != EAccess::Unrestricted &&
        access != EAccess::ReserveRelease) {
        Conflict("The logical unit is reserved through another I_T nexus.");
    }
    if (!m_State.Reserved || IsHolder(m_State, nexus)) {
        return;
    }
    // Being registered helps only under the types that admit registrants; it does not make a nexus
    // the holder.
    const bool registered = Find(m_State, nexus) >= 0;
    switch (access) {
        case EAccess::Unrestricted:
        case EAccess::Status:
        case EAccess::ReserveRelease:
        case EAccess::PersistentReserveOut:
            return;
        case EAccess::Read:
            // Write exclusive types leave reading open to everyone. Under exclusive access,
            // registrants only, a registered nexus reads and an unregistered one gets a conflict.
            if (IsWriteExclusive(m_State.Type) || (registered && AdmitsRegistrants(m_State.Type))) {
                return;
            }
            Conflict("The logical unit is reserved for exclusive access.");
        case EAccess::Write:
            // Under plain write exclusive even a registered nexus is refused unless it is the
            // holder, which has returned above.
            if (registered && AdmitsRegistrants(m_State.Type)) {
                return;
            }
            Conflict("The logical unit is reserved for writing by another I_T nexus.");
    }
}

// Builds the whole answer under the mutex, so the generation and the list after it describe the
// same moment.
CReservations::Buffer CReservations::PersistentReserveIn(unsigned int serviceAction) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto data = std::make_shared<cnt::array_t<char>>();
    switch (serviceAction) {
        case kReadKeys:
            PutBe(*data, m_State.Generation, 4);
            // The length counts the keys and not the eight header bytes: three registrations give
            // 24 in a 32-byte answer.
            PutBe(*data, 8 * m_State.Registrations.size(), 4);
            for (const SRegistration& registration : m_State.Registrations) {
                PutBe(*data, registration.Key, 8);
            }
            return data;
        case kReadReservation:
            PutBe(*data, m_State.Generation, 4);
            // 16 covers the key (8), five zeros, the type (1) and two zeros. Without a reservation
            // the answer ends after this zero length.
            PutBe(*data, m_State.Reserved ? 16 : 0, 4);
            if (m_State.Reserved) {
                // An all-registrants reservation has no one key (SPC-4 6.15.3.3.2).
                const int holder = Find(m_State, m_State.Holder);
                PutBe(*data,
                      IsAllRegistrants(m_State.Type) || holder < 0
                          ? 0
                          : m_State.Registrations[static_cast<std::size_t>(holder)].Key,
                      8);
                PutZeros(*data, 5);
                PutBe(*data, m_State.Type, 1);  // scope 0: the logical unit
                PutZeros(*data, 2);
            }
            return data;
        case kReportCapabilities: {
            // This length includes itself: 2 + 1 + 1 + 2 + 2 bytes.
            PutBe(*data, 8, 2);
            // CRH (RESERVE and RELEASE as SPC-4 5.13.3 says); neither SPEC_I_PT nor ALL_TG_PT;
            // PTPL_C when a store keeps the state.
            PutBe(*data, 0x10 | (m_Store ? 0x01 : 0x00), 1);
            // TMV with ALLOW COMMANDS 001b; PTPL_A when persisting now.
            PutBe(*data, 0x80 | 0x10 | (m_State.Aptpl ? 0x01 : 0x00), 1);
            PutBe(*data, 0xEA01, 2);  // every type: WR_EX_AR, EX_AC_RO, WR_EX_RO, EX_AC, WR_EX;
                                      // EX_AC_AR
            PutZeros(*data, 2);
            return data;
        }
        case kReadFullStatus: {
            // The descriptors are gathered separately because their total length goes in front of
            // them and each TransportID has its own size.
            auto descriptors = std::make_shared<cnt::array_t<char>>();
            for (const SRegistration& registration : m_State.Registrations) {
                const bool holder = IsHolder(m_State, registration.Nexus);
                // Each descriptor has 24 bytes before its TransportID; with a TransportID of 52
                // bytes it takes 76.
                PutBe(*descriptors, registration.Key, 8);
                PutZeros(*descriptors, 4);
                PutBe(*descriptors, holder ? 0x01 : 0x00, 1);  // R_HOLDER; ALL_TG_PT 0
                // The type is filled in for holders only, which under an all-registrants type
                // means every descriptor.
                PutBe(*descriptors, holder ? m_State.Type : 0, 1);
                PutZeros(*descriptors, 4);
                PutBe(*descriptors, registration.Nexus.RelativeTargetPort, 2);
                cnt::array_t<char> transportId;
                PutTransportId(transportId, registration.Nexus);
                PutBe(*descriptors, transportId.size(), 4);
                descriptors->append(transportId.data(), transportId.size());
            }
            PutBe(*data, m_State.Generation, 4);
            PutBe(*data, descriptors->size(), 4);
            data->append(descriptors->data(), descriptors->size());
            return data;
        }
        default:
            throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                           "Unsupported PERSISTENT RESERVE IN service action [%1].",
                           std::to_string(serviceAction));
    }
}

// Removes registration i and ends the reservation if it depended on it. Nexuses to be told are
// added to released; the caller commits the state and establishes the attentions.
void CReservations::Unregister(SState& state,
                               std::size_t i,
                               std::vector<SItNexus>& released) const {
    // A copy, because the erase below shifts or destroys the element.
    const SItNexus nexus = state.Registrations[i].Nexus;
    state.Registrations.erase(state.Registrations.begin() + static_cast<std::ptrdiff_t>(i));
    if (!state.Reserved) {
        return;
    }
    if (IsAllRegistrants(state.Type)) {
        // Held by every registrant: released with the last one (SPC-4 5.13.11.2.3).
        state.Reserved = !state.Registrations.empty();
        return;
    }
    // When a nexus other than the holder leaves, the reservation stays as it is.
    if (state.Holder == nexus) {
        state.Reserved = false;
        // The registrants that could access the unit through it are told (SPC-4 5.13.11.2.3).
        if (state.Type == WriteExclusiveRegistrantsOnly ||
            state.Type == ExclusiveAccessRegistrantsOnly) {
            for (const SRegistration& other : state.Registrations) {
                released.push_back(other.Nexus);
            }
        }
    }
}

// Validates what needs no state first, then applies the service action to a copy under the mutex,
// commits it and establishes the unit attentions. An exception before the commit leaves the
// current state untouched. The result lists the removed nexuses for PREEMPT AND ABORT and is empty
// for the other actions.
std::vector<SItNexus> CReservations::PersistentReserveOut(const SItNexus& nexus,
                                                          unsigned int serviceAction,
                                                          unsigned int scopeAndType,
                                                          const char* parameters,
                                                          std::size_t length) {
    if (serviceAction > kRegisterAndMove) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "Unsupported PERSISTENT RESERVE OUT service action [%1].",
                       std::to_string(serviceAction));
    }
    // The scope is the high half of the byte and the type the low half: 0x05 is scope 0, type 5.
    const unsigned int scope = scopeAndType >> 4;
    const unsigned int type = scopeAndType & 0x0F;
    const bool move = serviceAction == kRegisterAndMove;
    // Must come before the parameters are read: the fixed offsets below all lie within these 24
    // bytes.
    if (length < kBasicParameterListLength || (!move && length != kBasicParameterListLength)) {
        throw CScsiExc(CScsiExc::ParameterListLengthError,
                       "PERSISTENT RESERVE OUT parameter list of [%1] bytes.",
                       std::to_string(length));
    }
    // The first key proves the caller's own registration. The second is the operand: the new key
    // to register, or the one to preempt.
    const std::uint64_t key = GetBe(parameters, 8);
    const std::uint64_t serviceActionKey = GetBe(parameters + 8, 8);
    // REGISTER AND MOVE has its flags in byte 17, as bytes 18 to 23 hold the target port and the
    // TransportID length; the other actions have them in byte 20.
    const unsigned int flags = static_cast<unsigned char>(parameters[move ? 17 : 20]);
    const bool aptpl = (flags & 0x01) != 0;
    if (!move && (flags & 0x08) != 0) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList, "SPEC_I_PT is not supported.");
    }
    if (!move && (flags & 0x04) != 0 &&
        (serviceAction == kRegister || serviceAction == kRegisterAndIgnoreExistingKey)) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList, "ALL_TG_PT is not supported.");
    }
    // Only these actions set a type. RELEASE compares scope and type with the reservation instead,
    // while REGISTER and CLEAR do not look at them.
    const bool reserving = serviceAction == kReserve || serviceAction == kPreempt ||
                           serviceAction == kPreemptAndAbort || move;
    if (reserving && (scope != 0 || !IsValidType(type))) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Reservation scope [%1] or type [%2].",
                       std::to_string(scope), std::to_string(type));
    }

    // Held to the end, so that no other command changes the state between the copy taken below and
    // its commit.
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A RESERVE from another nexus blocks every service action, registering included.
    if (m_ReserveHolder && *m_ReserveHolder != nexus) {
        Conflict("The logical unit is reserved through another I_T nexus.");
    }
    // Accepting APTPL without a store would promise a persistence that cannot be given.
    if (aptpl && !m_Store &&
        (serviceAction == kRegister || serviceAction == kRegisterAndIgnoreExistingKey || move)) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                       "APTPL set while nothing keeps the state through a restart.");
    }
    // The edits go to this copy; a conflict thrown halfway through a case simply discards it.
    SState next = m_State;
    // Valid for next until something is erased from its registrations.
    const int index = Find(next, nexus);
    std::vector<SItNexus> preempted;  // registrations removed: REGISTRATIONS PREEMPTED
    std::vector<SItNexus> released;   // RESERVATIONS RELEASED
    std::vector<SItNexus> cleared;    // RESERVATIONS PREEMPTED
    bool changed = true;              // PRgeneration counts the changes of registrations

    if (serviceAction == kRegister || serviceAction == kRegisterAndIgnoreExistingKey) {
        const bool ignore = serviceAction == kRegisterAndIgnoreExistingKey;
        if (index < 0) {
            // An unregistered nexus has no key yet, so REGISTER must name zero; the ignoring
            // variant skips this test.
            if (!ignore && key != 0) {
                Conflict("REGISTER with a reservation key from an unregistered I_T nexus.");
            }
            if (serviceActionKey == 0) {
                // Returning before the commit also leaves the generation as it was.
                return {};  // nothing to register
            }
            if (next.Registrations.size() >= kMaxRegistrations) {
                throw CScsiExc(CScsiExc::InsufficientRegistrationResources);
            }
            next.Registrations.push_back({nexus, serviceActionKey});
            // APTPL belongs to the whole unit, not to one registration, so the latest successful
            // registration decides it for everyone.
            next.Aptpl = aptpl;
        } else {
            if (!ignore && key != next.Registrations[static_cast<std::size_t>(index)].Key) {
                Conflict("REGISTER with a reservation key other than the registered one.");
            }
            if (serviceActionKey == 0) {
                // A zero key unregisters and leaves APTPL as it was. If this nexus held the
                // reservation, that may end too.
                Unregister(next, static_cast<std::size_t>(index), released);
            } else {
                // The reservation refers to the nexus and not to its key, so a holder that changes
                // its key remains the holder.
                next.Registrations[static_cast<std::size_t>(index)].Key = serviceActionKey;
                next.Aptpl = aptpl;
            }
        }
    } else {
        // Every other service action needs the nexus registered under the key it names.
        if (index < 0) {
            Conflict("The I_T nexus is not registered.");
        }
        if (key != next.Registrations[static_cast<std::size_t>(index)].Key) {
            Conflict("The reservation key is not the one registered for the I_T nexus.");
        }
        switch (serviceAction) {
            case kReserve:
                // RESERVE and RELEASE leave the registrations alone, so the generation does not
                // count them.
                changed = false;
                if (next.Reserved) {
                    // Repeating the same reservation succeeds without effect. Asking for another
                    // type conflicts, even for the holder, which has to release or preempt to
                    // change it.
                    if (IsHolder(next, nexus) && next.Type == type) {
                        return {};
                    }
                    Conflict("The logical unit has another persistent reservation.");
                }
                next.Reserved = true;
                next.Type = type;
                next.Holder = nexus;
                break;
            case kRelease:
                changed = false;
                // A registered nexus that holds nothing gets success and no change.
                if (!next.Reserved || !IsHolder(next, nexus)) {
                    return {};
                }
                // Reached by a holder only, and its scope and type must match the reservation
                // exactly.
                if (scope != 0 || type != next.Type) {
                    throw CScsiExc(CScsiExc::InvalidReleaseOfPersistentReservation);
                }
                next.Reserved = false;
                // Type still holds the released value here. If A releases a registrants-only
                // reservation with B and C registered, B and C are told; under the two plain types
                // nobody lost access, so nobody is.
                if (next.Type != WriteExclusive && next.Type != ExclusiveAccess) {
                    for (const SRegistration& other : next.Registrations) {
                        if (other.Nexus != nexus) {
                            released.push_back(other.Nexus);
                        }
                    }
                }
                break;
            case kClear:
                // The others are collected before the list is emptied; the clearing nexus is not
                // told about its own action.
                for (const SRegistration& other : next.Registrations) {
                    if (other.Nexus != nexus) {
                        cleared.push_back(other.Nexus);
                    }
                }
                next.Registrations.clear();
                next.Reserved = false;
                break;
            case kPreempt:
            case kPreemptAndAbort: {
                // Removes the registrations with the key (all others for zero), never the
                // preempting nexus's own.
                const auto removeKeyed = [&](bool all) {
                    // After an erase the next element has moved to i, so i advances only when one
                    // is kept. With A under key 1 and B and C under key 2, preempting key 2 from A
                    // removes B at index 1, then C, now also at index 1.
                    for (std::size_t i = 0; i < next.Registrations.size();) {
                        const SRegistration& r = next.Registrations[i];
                        if (r.Nexus != nexus && (all || r.Key == serviceActionKey)) {
                            preempted.push_back(r.Nexus);
                            next.Registrations.erase(next.Registrations.begin() +
                                                     static_cast<std::ptrdiff_t>(i));
                        } else {
                            ++i;
                        }
                    }
                };
                // Taken before anything is removed and used only to compare the holder's key
                // below; removeKeyed makes it stale.
                const int holder = next.Reserved ? Find(next, next.Holder) : -1;
                if (next.Reserved && IsAllRegistrants(next.Type) && serviceActionKey == 0) {
                    // SPC-4 5.13.11.2.4.3: everyone else goes, the preempting nexus holds the
                    // new reservation.
                    removeKeyed(true);
                    next.Type = type;
                    next.Holder = nexus;
                } else if (next.Reserved && !IsAllRegistrants(next.Type) && holder >= 0 &&
                           next.Registrations[static_cast<std::size_t>(holder)].Key ==
                               serviceActionKey) {
                    // SPC-4 5.13.11.2.4.2: the holder's registrations go, the reservation
                    // passes to the preempting nexus.
                    const bool typeChanged = next.Type != type;
                    // If the preempting nexus is itself the holder under this key, it stays
                    // registered and may thus change the type of its own reservation.
                    removeKeyed(false);
                    next.Type = type;
                    next.Holder = nexus;
                    // With an unchanged type the remaining registrants have the access they had
                    // before, so they are told only when it differs.
                    if (typeChanged) {
                        for (const SRegistration& other : next.Registrations) {
                            if (other.Nexus != nexus) {
                                released.push_back(other.Nexus);
                            }
                        }
                    }
                } else {
                    // Registrations only (SPC-4 5.13.11.2.4.1).
                    if (serviceActionKey == 0) {
                        throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                                       "PREEMPT of reservation key zero.");
                    }
                    // The reservation stays as it is: its holder has another key, or it is of an
                    // all-registrants type and the preempting nexus remains registered.
                    removeKeyed(false);
                    // Also reached when the only registration with that key is the caller's own,
                    // which is never removed.
                    if (preempted.empty()) {
                        Conflict("No registration has the reservation key to preempt.");
                    }
                }
                break;
            }
            case kRegisterAndMove: {
                // An all-registrants reservation belongs to no single nexus, so it cannot be
                // moved.
                if (!next.Reserved || IsAllRegistrants(next.Type) || next.Holder != nexus) {
                    Conflict("REGISTER AND MOVE from an I_T nexus without the reservation.");
                }
                if (serviceActionKey == 0) {
                    throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                                   "REGISTER AND MOVE with service action reservation key zero.");
                }
                const std::size_t idLength = GetBe(parameters + 20, 4);
                // The length check at the top ensures at least 24 bytes, so the subtraction cannot
                // wrap: a list of 76 bytes leaves 52 for the TransportID.
                if (idLength > length - kBasicParameterListLength) {
                    throw CScsiExc(CScsiExc::ParameterListLengthError,
                                   "TransportID beyond the parameter list.");
                }
                // The destination takes over the target port of this nexus, so a request naming
                // another one is refused.
                if (GetBe(parameters + 18, 2) != nexus.RelativeTargetPort) {
                    throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                                   "REGISTER AND MOVE to another target port.");
                }
                // Copied for its target side; only the initiator port is replaced.
                SItNexus destination = nexus;
                destination.InitiatorPort =
                    ParseTransportId(parameters + kBasicParameterListLength, idLength);
                if (destination == nexus) {
                    throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                                   "REGISTER AND MOVE to the I_T nexus that holds it.");
                }
                if (Find(next, destination) < 0) {
                    if (next.Registrations.size() >= kMaxRegistrations) {
                        throw CScsiExc(CScsiExc::InsufficientRegistrationResources);
                    }
                    // Registers the destination under the service action key, since a holder has
                    // to be registered.
                    next.Registrations.push_back({destination, serviceActionKey});
                }
                // The type comes from the command, so a move may change it as well.
                next.Type = type;
                next.Holder = destination;
                // The reservation already belongs to the destination, so the old registration is
                // erased directly: going through Unregister is not needed to settle the
                // reservation. The lookup cannot fail, as this nexus was found registered above
                // and differs from the destination.
                if ((flags & 0x02) != 0) {  // UNREG
                    next.Registrations.erase(next.Registrations.begin() + Find(next, nexus));
                }
                next.Aptpl = aptpl;
                break;
            }
            default:
                break;
        }
    }
    // Requests that changed nothing have returned earlier and are not counted.
    if (changed) {
        ++next.Generation;
    }
    // Comes before the attentions: should saving throw, no nexus is told of a change that did not
    // take place.
    Commit(std::move(next));
    for (const SItNexus& other : preempted) {
        m_Attentions->Establish(other, CScsiExc::RegistrationsPreempted);
    }
    for (const SItNexus& other : cleared) {
        m_Attentions->Establish(other, CScsiExc::ReservationsPreempted);
    }
    for (const SItNexus& other : released) {
        m_Attentions->Establish(other, CScsiExc::ReservationsReleased);
    }
    // Only PREEMPT AND ABORT needs the removed nexuses afterwards, since their commands are not
    // aborted here.
    return serviceAction == kPreemptAndAbort ? preempted : std::vector<SItNexus>{};
}

// Call with m_Mutex held. The store is written first, so an exception from it leaves memory at the
// old state and fails the command.
void CReservations::Commit(SState next) {
    // With APTPL on, each commit saves. Turning it off writes once more, an empty state that
    // replaces the old one; while it stays off, nothing is written.
    if (m_Store && (next.Aptpl || m_State.Aptpl)) {
        // Not persisting any more: what is saved says there is nothing to restore.
        m_Store->Save(m_Identity, Serialize(next.Aptpl ? next : SState{}));
    }
    m_State = std::move(next);
    UpdateAny();
}

// Takes the unit for one nexus, or throws a conflict. Repeating it from the nexus that already has
// it succeeds.
void CReservations::Reserve(const SItNexus& nexus) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // SPC-4 5.13.3: under a persistent reservation only its holder's RESERVE succeeds, and
    // changes nothing.
    if (m_State.Reserved) {
        if (IsHolder(m_State, nexus)) {
            return;
        }
        Conflict("RESERVE while a persistent reservation exists.");
    }
    if (m_ReserveHolder && *m_ReserveHolder != nexus) {
        Conflict("The logical unit is reserved through another I_T nexus.");
    }
    // Kept outside SState, so it is neither saved nor shown in the PERSISTENT RESERVE IN answers.
    m_ReserveHolder = nexus;
    UpdateAny();
}

// Gives up a RESERVE reservation only. A persistent one is ended through PersistentReserveOut.
void CReservations::Release(const SItNexus& nexus) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_State.Reserved) {
        // SPC-4 5.13.3: GOOD without releasing anything for a registrant; a conflict otherwise.
        if (Find(m_State, nexus) >= 0 || IsHolder(m_State, nexus)) {
            return;
        }
        Conflict("RELEASE while a persistent reservation exists.");
    }
    // RELEASE from another nexus than the holder is GOOD and releases nothing (SPC-2 7.17).
    if (m_ReserveHolder && *m_ReserveHolder == nexus) {
        m_ReserveHolder.reset();
        UpdateAny();
    }
}

// A RESERVE reservation ends with its nexus. Persistent registrations stay, so a later session
// with the same port names finds its own again.
void CReservations::NexusLost(const SItNexus& nexus) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_ReserveHolder && *m_ReserveHolder == nexus) {
        m_ReserveHolder.reset();
        UpdateAny();
    }
}

// Drops the RESERVE reservation whoever holds it; the persistent state is kept.
void CReservations::Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReserveHolder.reset();
    UpdateAny();
}

// Returns a copy, which the caller can read without the mutex and which later changes do not
// reach.
CReservations::SState CReservations::GetState() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_State;
}

// Writes one item per line with fields split by single spaces, and a checksum line last. Parse
// must be changed together with it. Port names must contain no white space, or they would be read
// back as several fields.
std::string CReservations::Serialize(const SState& state) {
    std::ostringstream text;
    text << kStateHeader << '\n';
    text << "generation " << state.Generation << '\n';
    text << "aptpl " << (state.Aptpl ? 1 : 0) << '\n';
    // Room for sixteen hex digits and the terminating zero.
    char key[20];
    for (const SRegistration& registration : state.Registrations) {
        std::snprintf(key, sizeof(key), "%016llx",
                      static_cast<unsigned long long>(registration.Key));
        text << "registration " << key << ' ' << registration.Nexus.InitiatorPort << ' '
             << registration.Nexus.TargetPort << ' ' << registration.Nexus.RelativeTargetPort
             << '\n';
    }
    if (state.Reserved) {
        text << "reservation " << state.Type << ' ' << state.Holder.InitiatorPort << ' '
             << state.Holder.TargetPort << ' ' << state.Holder.RelativeTargetPort << '\n';
    }
    const std::string body = text.str();
    char sum[16];
    // Covers everything up to and including the newline before the checksum line, the same span
    // Parse hashes.
    std::snprintf(sum, sizeof(sum), "%08x", Checksum(body));
    return body + "checksum " + sum + '\n';
}

// Reads what Serialize wrote and throws std::runtime_error for text it does not accept; Setup then
// starts with an empty state. The checksum is verified before any field is looked at.
CReservations::SState CReservations::Parse(const std::string& text) {
    // The checksum is the last line, hence the search from the end; it must also begin a line.
    const std::size_t at = text.rfind("checksum ");
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) {
        throw std::runtime_error("no checksum line: the state is truncated or not ours");
    }
    char sum[16];
    std::snprintf(sum, sizeof(sum), "%08x", Checksum(text.substr(0, at)));
    // Compares through to the end of the text, so a missing final newline or anything after the
    // checksum is refused too.
    if (text.substr(at) != std::string("checksum ") + sum + "\n") {
        throw std::runtime_error("the checksum does not match: the state was altered or torn");
    }
    std::istringstream lines(text.substr(0, at));
    std::string line;
    if (!std::getline(lines, line) || line != kStateHeader) {
        throw std::runtime_error("the first line is not \"" + std::string(kStateHeader) + "\"");
    }
    SState state;
    bool reservationSeen = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "generation") {
            words >> state.Generation;
        } else if (word == "aptpl") {
            int aptpl = 0;
            words >> aptpl;
            state.Aptpl = aptpl != 0;
        } else if (word == "registration") {
            SRegistration registration;
            std::string key;
            words >> key >> registration.Nexus.InitiatorPort >> registration.Nexus.TargetPort >>
                registration.Nexus.RelativeTargetPort;
            // Sixteen hex digits always fit 64 bits, so the conversion below can neither overflow
            // nor stop early.
            if (key.size() != 16 ||
                key.find_first_not_of("0123456789abcdef") != std::string::npos) {
                throw std::runtime_error("a registration's key is not 16 hex digits: " + line);
            }
            registration.Key = std::stoull(key, nullptr, 16);
            state.Registrations.push_back(registration);
        } else if (word == "reservation") {
            words >> state.Type >> state.Holder.InitiatorPort >> state.Holder.TargetPort >>
                state.Holder.RelativeTargetPort;
            state.Reserved = true;
            reservationSeen = true;
            if (!IsValidType(state.Type)) {
                throw std::runtime_error("unknown reservation type: " + line);
            }
        } else {
            throw std::runtime_error("unknown line: " + line);
        }
        // Catches a missing or non-numeric field of any line kind in one place, before the next
        // line is read.
        if (words.fail()) {
            throw std::runtime_error("malformed line: " + line);
        }
    }
    // All-registrants types are exempt because the nexus that made such a reservation may have
    // unregistered while others keep it alive.
    if (reservationSeen && !IsAllRegistrants(state.Type)) {
        bool found = false;
        for (const SRegistration& r : state.Registrations) {
            found = found || r.Nexus == state.Holder;
        }
        if (!found) {
            throw std::runtime_error("the reservation's holder is not registered");
        }
    }
    return state;
}

// Runs Parse for its exceptions alone: returning means the text can be restored, and the parsed
// state is discarded.
void CheckReservationState(const std::string& state) {
    CReservations::Parse(state);
}

}  // namespace iscsilib::target
