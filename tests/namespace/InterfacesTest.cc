//------------------------------------------------------------------------------
// Service and listener interfaces: enumerator values, events, ready futures
//------------------------------------------------------------------------------
#include "namespace/interface/IContainerMDSvc.hh"
#include "namespace/interface/IFileMDSvc.hh"
#include "namespace/interface/IQuota.hh"
#include "namespace/interface/LockHandler.hh"

#include <gtest/gtest.h>

#include <type_traits>

using namespace kiv;

// Checked at compile time: an interface that loses its last pure virtual method stops the build
// instead of failing a test.
static_assert(std::is_abstract_v<IFileMDSvc>);
static_assert(std::is_abstract_v<IChLogFileMDSvc>);
static_assert(std::is_abstract_v<IContainerMDSvc>);
static_assert(std::is_abstract_v<IChLogContainerMDSvc>);
static_assert(std::is_abstract_v<LockHandler>);
static_assert(std::is_abstract_v<IQuotaStats>);
static_assert(std::is_abstract_v<IQuotaNode>);
static_assert(std::has_virtual_destructor_v<IFileMDChangeListener>);
// Deleting a visitor through an IFileVisitor pointer would be undefined behaviour, so its owner
// must destroy it as its concrete type.
static_assert(!std::has_virtual_destructor_v<IFileVisitor>);

TEST(NamespaceInterfaces, EnumeratorsAndEvents)
{
  EXPECT_EQ(IFileMDChangeListener::Updated, 0);
  EXPECT_EQ(IFileMDChangeListener::Deleted, 1);
  EXPECT_EQ(IFileMDChangeListener::Created, 2);
  EXPECT_EQ(IFileMDChangeListener::LocationAdded, 3);
  EXPECT_EQ(IFileMDChangeListener::LocationUnlinked, 4);
  EXPECT_EQ(IFileMDChangeListener::LocationRemoved, 5);
  EXPECT_EQ(IFileMDChangeListener::SizeChange, 6);
  // The same number means LocationAdded in the file listener's enumeration, so an action value can
  // be read only together with its own interface.
  EXPECT_EQ(IContainerMDChangeListener::MTimeChange, 3);
  EXPECT_EQ(QUOTA_NODE_FLAG, 1);
  EXPECT_EQ(sizeof(IFileMDChangeListener::Action), 4u);

  // The amount is signed, so a shrinking file reports a negative change; location stays 0 with
  // this constructor.
  IFileMDChangeListener::Event e(nullptr, IFileMDChangeListener::SizeChange, -5);
  EXPECT_EQ(e.sizeChange, -5);
  EXPECT_EQ(e.location, 0u);

  CacheStatistics s;
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.maxNum + s.occupancy + s.inFlight, 0u);

  MDFuture<int> f = makeReadyMDFuture(42);
  // A zero wait returns at once, so a future without its result would show up here as another
  // status before get() could block.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}
