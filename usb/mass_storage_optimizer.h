// CMassStorageOptimizer: runs the Bulk-Only Transport sequences of a mass-storage interface
// (class 8, subclass 6, protocol 0x50) on the server.
//
// A client that announces mass-storage optimization sends the URBs of one command together in
// a kMsgUrbMassStorage message (kind 18). The optimizer submits the CBW, submits the
// data-OUT URB or reads the data-IN phase itself, reads the CSW itself, resets stalled pipes,
// and returns the result in one kind-18 answer: the data-IN answer (when there is one), then
// the CSW answer. The answers of the CBW and of a data-OUT phase never reach the client, nor
// do the client's own data-IN and CSW URBs reach the device.
//
// Threads: InBulkPhys and ResetPort run on the client session's read thread; OutBulkPhys and
// ResetPipeCompletePhys on the device's URB thread. One lock serialises them; it is held while
// InBulkPhys reads a URB's data from the client and taken before the device lock (which the
// host takes to submit). The kind-18 answer is sent after the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pal/types.h"
#include "usb/net_urb_wire.h"
#include "usb/usb_defs.h"
#include "usb/usb_optimizer.h"

// Stages of one interface (the values are fixed).
enum MassStorageStage : DWORD {
  ezqReady = 0,
  ezqWaitingDataOUT = 1,
  ezqWaitingDataOUTComplition = 2,
  ezqWaitingDataOUTRequest = 3,
  ezqWaitingDataIN = 4,
  ezqWaitingDataINCompliting = 5,
  ezqWaitingCSWCompliting = 8,
  ezqWaitingCBWCompliting = 10,
};

// The largest data phase the optimizer buffers for one command; a client that announces more
// gets the command answered as failed (its data is still taken out of the connection).
constexpr DWORD kMaxMassStorageTransfer = 32u << 20;

class CMassStorageOptimizer : public IMassStorageOptimizer {
 public:
  explicit CMassStorageOptimizer(IUsbOptimizerHost* pDevice);
  ~CMassStorageOptimizer() override;
  CMassStorageOptimizer(const CMassStorageOptimizer&) = delete;
  CMassStorageOptimizer& operator=(const CMassStorageOptimizer&) = delete;

  void ProcessInterface(const USBD_INTERFACE_INFORMATION* info, size_t length) override;
  DWORD InBulkPhys(const BYTE* netUrbHeader, DWORD recordSize) override;
  DWORD OutBulkPhys(const BYTE* answer, DWORD dataLength,
                    const urb_container_header_t* container) override;
  DWORD ResetPipeCompletePhys(const BYTE* answer) override;
  void ResetPort() override;

  // Observation for tests: the stage of the interface that has this PipeKey (-1: none).
  DWORD GetStage(DWORD pipeKey);
  bool IsResetInProgress();

 private:
  struct InterfaceRecord {
    DWORD dwInKey = 0;
    DWORD dwOutKey = 0;
    ULONGLONG hInPipe = 0;
    ULONGLONG hOutPipe = 0;
    DWORD dwStage = ezqReady;
    DWORD dwExpected = 0;
    // Data-OUT containers of the running command waiting for their turn, each in its own
    // buffer and in the client's order: one is submitted at a time, the next when it is done.
    std::deque<std::vector<BYTE>> heldOut;
    uint64_t qwOutTaken = 0;  // data-OUT bytes of the command queued or submitted
    uint64_t qwOutDone = 0;   // data-OUT bytes the device has taken
    DWORD dwCswRetries = 0;
  };
  using Record = std::shared_ptr<InterfaceRecord>;

  Record FindRecord(DWORD pipeKey);
  bool ReallocBuffer(std::vector<BYTE>* buffer, uint64_t needed);
  // Builds a container of the optimizer's own in the URB buffer; null when it cannot grow.
  BYTE* BuildBulkRead(DWORD flags, ULONGLONG pipe, DWORD length);
  BOOL Submit(BYTE* container);
  // FALSE: the CSW read could not be submitted.
  BOOL SubmitCswRead(InterfaceRecord& record);
  // Queues or submits one data-OUT container of the running command; FALSE when a submission
  // failed (the caller fails the sequence).
  BOOL TakeDataOut(InterfaceRecord& record, const BYTE* container, size_t size);
  // Submits the next queued data-OUT container, or, once the command's data is complete,
  // the CSW read; FALSE when a submission failed.
  BOOL NextDataOutStage(InterfaceRecord& record);
  // A plain client URB that is not part of a command (a block on the OUT pipe that is not a
  // CBW): submitted as it is; its answer reaches the client as an ordinary one. A refused
  // submission is answered at once, as an ordinary failed answer.
  void PassThrough(const BYTE* header, BYTE* container, std::vector<BYTE>* out);
  void ResetRecord(InterfaceRecord& record);
  void ResetPipePhys(const BYTE* answer, DWORD dataLength, InterfaceRecord& record,
                     std::vector<BYTE>* out);
  // Answer buffer: records after the 12-byte head.
  bool SetAnswer(const BYTE* answer, DWORD dataLength);
  bool AppendAnswer(const BYTE* answer, DWORD dataLength);
  // Finishes the answer (head written) and hands it to `out` for sending after the lock.
  void TakeAnswer(std::vector<BYTE>* out);
  // Answers the running sequence as failed with the given record header (no data) and
  // returns the interface to ezqReady.
  void FailSequence(InterfaceRecord& record, const BYTE* header, std::vector<BYTE>* out);
  void SendAnswer(std::vector<BYTE>* message);
  bool DrainClient(uint64_t count);

  IUsbOptimizerHost* m_pDevice;
  std::unordered_map<DWORD, Record> m_Interfaces;
  DWORD m_dwUnit = 0;
  DWORD m_dwLastIrpId = 0;
  std::vector<BYTE> m_UrbBuffer;
  std::vector<BYTE> m_Answer;
  size_t m_nAnswerLength = 0;
  DWORD m_nUniqId;
  CRITICAL_SECTION m_cs;
  DWORD m_bResetInProgress = 0;
};

std::unique_ptr<IMassStorageOptimizer> MakeMassStorageOptimizer(IUsbOptimizerHost* host);
