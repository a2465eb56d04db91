// A consumer bound to an event takes the news a producer would otherwise announce by setting
// the event, on the producer's own thread: a device's completions can be collected and answered
// by the thread that completed them, instead of that thread waking a waiter which then does the
// work (two context switches per completion instead of none).
//
// Only producers that know of it offer their news (a stand-in driver that hands a completion
// over); SetEvent itself never calls a consumer. A producer offers with no lock of its own held,
// since the consumer may call the producer again (to collect what it announced).
#pragma once

#include <memory>

#include "pal/types.h"

namespace pal {

class EventObject;

class IEventConsumer {
 public:
  virtual ~IEventConsumer() = default;
  // On the producer's thread. True: the consumer took the news (it collected it, or made sure
  // whoever collects now will see it), so the event is left alone; false: the event is set.
  virtual bool Consume() = 0;
};

// Binds `consumer` to the event (null unbinds). A consumer still running when it is unbound
// finishes its call: the consumer's owner waits for that itself. ERROR_INVALID_HANDLE when the
// handle is not an event.
DWORD SetEventConsumer(HANDLE event, std::shared_ptr<IEventConsumer> consumer);

// For producers: offers the news to the event's consumer and sets the event unless it took it.
void OfferOrSetEvent(HANDLE event);
void OfferOrSetEvent(const std::shared_ptr<EventObject>& event);

}  // namespace pal
