// The common vector: the 1508-byte state block that every program of the product
// family on a host maps by name. Separately built programs map the same bytes, so
// the layout is a binary interface; every offset is checked at compile time below.
//
// The block is little-endian and naturally aligned, which is this platform's own
// layout, so fields are read and written in place. "Address" and "handle" fields are
// 4-byte values that only the writing process can interpret; this program keeps them
// opaque.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/host_bits.h"

static_assert(std::endian::native == std::endian::little,
              "the common vector is little-endian and is used in place");

inline constexpr std::size_t kCommonVectorSize = 1508;
inline constexpr char kCommonVectorEye[4] = {'C', 'M', 'N', 'V'};

// VersInfo of this release: version 0, compatibility level 2, build 16.
inline constexpr std::uint16_t kCommonVectorVersion = 0x0210;

// Operating-system families of OSInfo bits 10-15.
inline constexpr int kOsFamilyWin31 = 1;
inline constexpr int kOsFamilyWin95 = 2;
inline constexpr int kOsFamilyWinNT = 3;
inline constexpr int kOsFamilyLinux = 4;

// Bits of the OSFlags byte (the Features and Flags bits are in common/host_bits.h).
inline constexpr std::uint8_t kOsFlagStreams = 0x80;
inline constexpr std::uint8_t kOsFlagChecked = 0x40;
inline constexpr std::uint8_t kOsFlagServer = 0x20;
inline constexpr std::uint8_t kOsFlagIntel = 0x10;
inline constexpr std::uint8_t kOsFlagPatchMask = 0x0E;

struct CV_MALLOCBUCKET {
  std::int32_t MaxEntries;
  std::int32_t Available;
  std::uint32_t BufSize;
  std::uint32_t MallocHits;
  std::uint32_t MallocMisses;
  std::uint32_t FirstFree;  // address
};

struct CV_LOCKRECORD {
  std::uint32_t Value;  // 0x1111 once initialised
  std::uint8_t Zero[8];
};

struct COMMONVECTOR {
  // Identity and message ring.
  char Eye[4];
  std::uint32_t MsgRing;  // address
  std::int32_t MsgLastRead;
  std::int32_t MsgLastWrite;
  std::int32_t EventLastRead;

  // Trace and log settings.
  std::int32_t TraceLevel;
  std::int32_t DumpLevel;
  std::int32_t TraceRecords;
  std::int32_t MaxLogFileSize;
  std::int32_t LogOverflows;
  std::uint32_t LastProcess;
  std::uint32_t HookPID;
  char HookProgram[16];
  std::uint32_t TracePID;
  char TraceProgram[16];

  // Product modules: LOC, DES, DES3, INTERNATIONAL; then the nine compression entries.
  std::uint32_t CloakerEntry[4];
  std::uint8_t Reserved100[8];
  std::uint32_t CompactaEntry[9];
  std::uint8_t Reserved144[12];

  // Versions, operating system and keys.
  std::uint16_t VersInfo;
  std::uint16_t OSInfo;
  std::uint8_t Flags;
  std::uint8_t OSFlags;
  std::uint8_t Reserved162[2];
  std::uint8_t InfoKey[8];
  std::uint32_t InstallTime;
  std::uint8_t Reserved176[4];
  std::uint32_t RandomSeed;
  char OSString[16];
  std::uint8_t Reserved200[36];

  // Resident component state and tuning.
  std::uint32_t WSATable;  // address
  std::uint8_t Reserved240[4];
  std::uint32_t AsyncQ;  // address
  std::int32_t RuntimeBucks;
  std::int32_t UDPPortBucks;
  std::int32_t TCPPortBucks;
  std::int32_t SocketBucks;
  std::int32_t PIDBucks;
  std::int32_t CacheBucks;
  std::uint16_t SmallestCompress;
  std::uint8_t Reserved274[2];
  std::int32_t MarlinStatus;
  std::int32_t NumPIDRules;
  std::uint32_t Cleanup;
  std::uint32_t RuntimeCleanup;
  std::uint32_t KeyLife;
  std::uint32_t CacheLife;
  std::uint32_t DNSTimeout;
  std::uint16_t MaxRecvMH;
  std::uint8_t Reserved306[2];
  std::uint32_t Ini_SndBufSize;
  std::uint32_t DiscoveryRetrySecs;
  std::uint32_t LastKeyChange;
  std::uint32_t LastCleanup;
  std::uint32_t Initialized;
  std::uint32_t CompactaInstalled;
  std::uint32_t CloakerInstalled;
  std::uint32_t WaitDiscoverySecs;
  std::uint32_t SentPackets;
  std::uint32_t RecvPackets;
  std::uint32_t SentBytes;
  std::uint32_t RecvBytes;
  std::uint16_t ProductPort;
  char LocalHostName[128];
  std::uint8_t Reserved486[2];
  std::uint32_t LocalIPAddress;  // first octet in the most significant byte
  std::int32_t EyeCatchers;
  std::uint32_t Features;
  char AdminUserID[33];
  std::uint8_t Reserved533[3];
  std::uint32_t ControlHosts[4];
  std::uint16_t UDPWellKnownPorts[10];
  std::uint32_t NICAddrs[6];
  std::int32_t MaxSendTCP;
  std::int32_t MaxRecvTCP;
  std::uint32_t GlobalHeap;  // handle
  std::uint32_t DaemonWnd;   // window handle
  CV_LOCKRECORD LockRecords[3];

  // Administration switches.
  std::int32_t DebugEnableQVT;
  std::int32_t DebugEnableDaemon;
  std::int32_t DebugEnableHooks;
  std::int32_t DebugEnableSpecificLogic;
  std::int32_t DebugEnableCommonLogic;
  std::int32_t DebugEnableDiscovery;
  std::int32_t DebugEnableCache;
  std::int32_t DebugEnableRule;
  std::int32_t DebugEnableCompress;
  std::int32_t DebugEnableEncrypt;
  std::int32_t EnableWSA;
  std::int32_t DebugEnableSanity;
  std::int32_t DebugEnableCompressBackoff;
  std::int32_t EnableSound;
  std::int32_t EnableIcon;
  std::int32_t EnableDNS;
  std::int32_t EnableAdminGUI;
  std::int32_t EnableOutgoingAdmin;
  std::int32_t EnableIncomingAdmin;
  std::uint8_t Reserved724[4];
  std::int32_t DemoMode;
  std::uint32_t SnifferWindow;  // window handle
  std::uint8_t Reserved736[56];

  // Requests, memory buckets and counters.
  std::uint32_t NumCacheClearReq;
  std::uint32_t NumDiscoveryReq;
  std::int32_t MallocBucksReady;
  CV_MALLOCBUCKET Buckets[10];
  std::uint8_t Reserved1044[36];
  std::uint32_t NonBuckMallocCount;
  std::int32_t Save_Socket;
  std::uint32_t Save_Msg;
  std::uint32_t Save_Event;
  std::int32_t WSA_RetriesMax;
  std::int32_t WSA_RetriesTillSleep;
  std::int32_t WSA_SleepTime;
  std::int32_t MINBUILD;
  std::int32_t COMPACTABUILD;
  std::int32_t CLOAKERBUILD;
  std::uint32_t LastResetTime;
  // Counter pairs: value = _Gig x 1,024,000,000 + counter.
  std::uint32_t TotalCH;
  std::uint32_t TotalCH_Gig;
  std::uint32_t TotalMH;
  std::uint32_t TotalMH_Gig;
  std::uint32_t TotalPackets;
  std::uint32_t TotalPackets_Gig;
  std::uint32_t ReducedPackets;
  std::uint32_t ReducedPackets_Gig;
  std::uint32_t CompactaPackets;
  std::uint32_t CompactaPackets_Gig;
  std::uint32_t TotalBytes;
  std::uint32_t TotalBytes_Gig;
  std::uint32_t CompressedBytes;
  std::uint32_t CompressedBytes_Gig;
  std::uint32_t CompactaBytes;
  std::uint32_t CompactaBytes_Gig;
  std::uint32_t CloakerBytes;
  std::uint32_t CloakerBytes_Gig;
  std::uint32_t TotalCantCompressPackets;
  std::uint32_t TotalSkipCompressPackets;
  std::uint32_t TotalTCPSessions;
  std::uint32_t TotalUDPSessions;
  std::uint32_t TotalMarlinSessions;
  std::uint32_t TotalNonMarlinSessions;
  std::uint32_t CloakerSessions;
  std::uint32_t CompactaSessions;
  std::uint8_t Reserved1228[16];
  char MarlinPath[260];  // forward slashes, trailing '/'
  char Trailer[4];
};

// The process's view of the block; null until the block is mapped, and cleared again
// when the block is found incompatible.
extern COMMONVECTOR* pCommonVector;

// Maps the block named by $QVT_CV_NAME (default "QVT Common Vector") as the
// process's common vector: the first process on the host fills it from qvt.ini,
// later ones share it unchanged, and it lives while any process has it mapped.
// Others starting meanwhile wait until it is filled; a block whose filler died
// part-way is filled again. The first mapping of a process also makes the system log
// its event log. Mapping again returns the same view. Returns null, reported, when
// the block cannot be had. Mapping never rotates the log: a tool (qvtctrl) maps it
// this way; a program that starts the product uses qvt::StartProduct().
COMMONVECTOR* QVT_MapCommonVector();

// Writes a counter pair (count + gig x 1,024,000,000) as short text: "10239",
// "10K", "2000M", "11G". Returns the characters written.
inline constexpr std::size_t kFormatCountSize = 16;
int QVT_FormatCount(std::uint32_t count, std::uint32_t gig, char* text, std::size_t capacity);

namespace qvt {
std::string CommonVectorName();  // $QVT_CV_NAME, else "QVT Common Vector"
bool CommonVectorCreated();      // whether this process's mapping filled the block
void UnmapCommonVector();        // undoes QVT_MapCommonVector (tests, clean exits)

// How a process maps the block: as a tool, or as a start of the product, whose
// filling of a new block begins a fresh log.
enum class MapRole { kTool, kStart };
COMMONVECTOR* MapCommonVector(MapRole role);

// The block is shared with the other threads of this process and with other
// processes, so its scalar fields are read and written whole, through relaxed atomic
// references; a change of several fields together, and a copy of the whole block,
// hold CommonVectorLock() so that no copy sees half a change made in this process.
template <class T>
T CvLoad(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T, class U>
void CvStore(T& field, U value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}
template <class T, class U>
T CvAdd(T& field, U delta) {
  return std::atomic_ref<T>(field).fetch_add(static_cast<T>(delta), std::memory_order_relaxed);
}
std::mutex& CommonVectorLock();
// A copy of the whole block, word by word. Takes CommonVectorLock().
void SnapshotCommonVector(const COMMONVECTOR& block, COMMONVECTOR* copy);
}  // namespace qvt

// OSInfo bits 10-15.
inline int CvOsFamily(const COMMONVECTOR& cv) { return cv.OSInfo >> 10; }

// Families that have the facilities the product uses only where they exist (decimal
// process ids, the event log, the OS logon check).
inline bool CvHasNtFacilities(const COMMONVECTOR& cv) {
  int family = CvOsFamily(cv);
  return family == kOsFamilyWinNT || family == kOsFamilyLinux;
}

#define QVT_CV_CHECK(field, offset, size)                                     \
  static_assert(offsetof(COMMONVECTOR, field) == (offset), #field " offset"); \
  static_assert(sizeof(COMMONVECTOR::field) == (size), #field " size")

QVT_CV_CHECK(Eye, 0, 4);
QVT_CV_CHECK(MsgRing, 4, 4);
QVT_CV_CHECK(MsgLastRead, 8, 4);
QVT_CV_CHECK(MsgLastWrite, 12, 4);
QVT_CV_CHECK(EventLastRead, 16, 4);
QVT_CV_CHECK(TraceLevel, 20, 4);
QVT_CV_CHECK(DumpLevel, 24, 4);
QVT_CV_CHECK(TraceRecords, 28, 4);
QVT_CV_CHECK(MaxLogFileSize, 32, 4);
QVT_CV_CHECK(LogOverflows, 36, 4);
QVT_CV_CHECK(LastProcess, 40, 4);
QVT_CV_CHECK(HookPID, 44, 4);
QVT_CV_CHECK(HookProgram, 48, 16);
QVT_CV_CHECK(TracePID, 64, 4);
QVT_CV_CHECK(TraceProgram, 68, 16);
QVT_CV_CHECK(CloakerEntry, 84, 16);
QVT_CV_CHECK(CompactaEntry, 108, 36);
QVT_CV_CHECK(VersInfo, 156, 2);
QVT_CV_CHECK(OSInfo, 158, 2);
QVT_CV_CHECK(Flags, 160, 1);
QVT_CV_CHECK(OSFlags, 161, 1);
QVT_CV_CHECK(InfoKey, 164, 8);
QVT_CV_CHECK(InstallTime, 172, 4);
QVT_CV_CHECK(RandomSeed, 180, 4);
QVT_CV_CHECK(OSString, 184, 16);
QVT_CV_CHECK(WSATable, 236, 4);
QVT_CV_CHECK(AsyncQ, 244, 4);
QVT_CV_CHECK(RuntimeBucks, 248, 4);
QVT_CV_CHECK(UDPPortBucks, 252, 4);
QVT_CV_CHECK(TCPPortBucks, 256, 4);
QVT_CV_CHECK(SocketBucks, 260, 4);
QVT_CV_CHECK(PIDBucks, 264, 4);
QVT_CV_CHECK(CacheBucks, 268, 4);
QVT_CV_CHECK(SmallestCompress, 272, 2);
QVT_CV_CHECK(MarlinStatus, 276, 4);
QVT_CV_CHECK(NumPIDRules, 280, 4);
QVT_CV_CHECK(Cleanup, 284, 4);
QVT_CV_CHECK(RuntimeCleanup, 288, 4);
QVT_CV_CHECK(KeyLife, 292, 4);
QVT_CV_CHECK(CacheLife, 296, 4);
QVT_CV_CHECK(DNSTimeout, 300, 4);
QVT_CV_CHECK(MaxRecvMH, 304, 2);
QVT_CV_CHECK(Ini_SndBufSize, 308, 4);
QVT_CV_CHECK(DiscoveryRetrySecs, 312, 4);
QVT_CV_CHECK(LastKeyChange, 316, 4);
QVT_CV_CHECK(LastCleanup, 320, 4);
QVT_CV_CHECK(Initialized, 324, 4);
QVT_CV_CHECK(CompactaInstalled, 328, 4);
QVT_CV_CHECK(CloakerInstalled, 332, 4);
QVT_CV_CHECK(WaitDiscoverySecs, 336, 4);
QVT_CV_CHECK(SentPackets, 340, 4);
QVT_CV_CHECK(RecvPackets, 344, 4);
QVT_CV_CHECK(SentBytes, 348, 4);
QVT_CV_CHECK(RecvBytes, 352, 4);
QVT_CV_CHECK(ProductPort, 356, 2);
QVT_CV_CHECK(LocalHostName, 358, 128);
QVT_CV_CHECK(LocalIPAddress, 488, 4);
QVT_CV_CHECK(EyeCatchers, 492, 4);
QVT_CV_CHECK(Features, 496, 4);
QVT_CV_CHECK(AdminUserID, 500, 33);
QVT_CV_CHECK(ControlHosts, 536, 16);
QVT_CV_CHECK(UDPWellKnownPorts, 552, 20);
QVT_CV_CHECK(NICAddrs, 572, 24);
QVT_CV_CHECK(MaxSendTCP, 596, 4);
QVT_CV_CHECK(MaxRecvTCP, 600, 4);
QVT_CV_CHECK(GlobalHeap, 604, 4);
QVT_CV_CHECK(DaemonWnd, 608, 4);
QVT_CV_CHECK(LockRecords, 612, 36);
QVT_CV_CHECK(DebugEnableQVT, 648, 4);
QVT_CV_CHECK(DebugEnableDaemon, 652, 4);
QVT_CV_CHECK(DebugEnableHooks, 656, 4);
QVT_CV_CHECK(DebugEnableSpecificLogic, 660, 4);
QVT_CV_CHECK(DebugEnableCommonLogic, 664, 4);
QVT_CV_CHECK(DebugEnableDiscovery, 668, 4);
QVT_CV_CHECK(DebugEnableCache, 672, 4);
QVT_CV_CHECK(DebugEnableRule, 676, 4);
QVT_CV_CHECK(DebugEnableCompress, 680, 4);
QVT_CV_CHECK(DebugEnableEncrypt, 684, 4);
QVT_CV_CHECK(EnableWSA, 688, 4);
QVT_CV_CHECK(DebugEnableSanity, 692, 4);
QVT_CV_CHECK(DebugEnableCompressBackoff, 696, 4);
QVT_CV_CHECK(EnableSound, 700, 4);
QVT_CV_CHECK(EnableIcon, 704, 4);
QVT_CV_CHECK(EnableDNS, 708, 4);
QVT_CV_CHECK(EnableAdminGUI, 712, 4);
QVT_CV_CHECK(EnableOutgoingAdmin, 716, 4);
QVT_CV_CHECK(EnableIncomingAdmin, 720, 4);
QVT_CV_CHECK(DemoMode, 728, 4);
QVT_CV_CHECK(SnifferWindow, 732, 4);
QVT_CV_CHECK(NumCacheClearReq, 792, 4);
QVT_CV_CHECK(NumDiscoveryReq, 796, 4);
QVT_CV_CHECK(MallocBucksReady, 800, 4);
QVT_CV_CHECK(Buckets, 804, 240);
QVT_CV_CHECK(NonBuckMallocCount, 1080, 4);
QVT_CV_CHECK(Save_Socket, 1084, 4);
QVT_CV_CHECK(Save_Msg, 1088, 4);
QVT_CV_CHECK(Save_Event, 1092, 4);
QVT_CV_CHECK(WSA_RetriesMax, 1096, 4);
QVT_CV_CHECK(WSA_RetriesTillSleep, 1100, 4);
QVT_CV_CHECK(WSA_SleepTime, 1104, 4);
QVT_CV_CHECK(MINBUILD, 1108, 4);
QVT_CV_CHECK(COMPACTABUILD, 1112, 4);
QVT_CV_CHECK(CLOAKERBUILD, 1116, 4);
QVT_CV_CHECK(LastResetTime, 1120, 4);
QVT_CV_CHECK(TotalCH, 1124, 4);
QVT_CV_CHECK(CompactaSessions, 1224, 4);
QVT_CV_CHECK(MarlinPath, 1244, 260);
QVT_CV_CHECK(Trailer, 1504, 4);
#undef QVT_CV_CHECK

static_assert(sizeof(CV_MALLOCBUCKET) == 24);
static_assert(sizeof(CV_LOCKRECORD) == 12);
static_assert(sizeof(COMMONVECTOR) == kCommonVectorSize);
static_assert(alignof(COMMONVECTOR) == 4);
