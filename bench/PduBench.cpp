// Serialise and unserialise of PDUs over a memory device: a header-only PDU and one carrying
// 64 KiB of data.
#include <benchmark/benchmark.h>
#include <memory>

#include <iscsilib/pdu/GenericPdu.h>
#include <iscsilib/support/MemDev.h>

namespace {

using iscsilib::cnt::array_t;
using iscsilib::io::mem_dev_t;
using iscsilib::pdu::CGenericPdu;

// With dataBytes 0 no data is attached, which gives the header-only PDU that Arg(0) measures.
std::shared_ptr<CGenericPdu> MakePdu(std::size_t dataBytes) {
    auto pdu = CGenericPdu::CreateNew();
    pdu->SetOpcode(iscsilib::pdu::EOpCode::ScsiDataIn);
    if (dataBytes != 0) {
        auto data = std::make_shared<const array_t<char>>(dataBytes);
        pdu->SetDataRef(data, 0, dataBytes);
    }
    return pdu;
}

void BM_Serialize(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    auto pdu = MakePdu(bytes);
    auto buf = std::make_shared<array_t<char>>();
    // Room for the 48 header bytes and 16 to spare, reserved before timing starts.
    buf->reserve(bytes + 64);
    auto device = std::make_shared<mem_dev_t>(buf);
    for (auto _ : state) {
        buf->clear();
        pdu->Serialize(device);
        benchmark::DoNotOptimize(buf->data());
    }
    // The rate counts the header as well: 65536 bytes of data make 65584 per iteration, and Arg(0)
    // still counts 48.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes + 48));
}

void BM_Unserialize(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    auto wire = std::make_shared<array_t<char>>();
    // Serialised once, outside the timed loop, so the loop measures reading alone.
    MakePdu(bytes)->Serialize(std::make_shared<mem_dev_t>(wire));
    for (auto _ : state) {
        // A new device over the same bytes for each pass, since the previous one has been read
        // from; building it is part of the measured time.
        auto device = std::make_shared<mem_dev_t>(wire);
        auto pdu = CGenericPdu::Unserialize(device);
        benchmark::DoNotOptimize(pdu->GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes + 48));
}

BENCHMARK(BM_Serialize)->Arg(0)->Arg(65536);
BENCHMARK(BM_Unserialize)->Arg(0)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
