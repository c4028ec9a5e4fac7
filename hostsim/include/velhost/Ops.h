#pragma once
// Every host operation that a module can call, with the fault classes it can
// be given. One row an operation: name, what it returns, how it may fail.
//   kinds: Status  returns a host status that a fault can make a failure
//          Alloc   an allocator that a fault can make give null
//          Fills   returns a host status and fills an out-parameter: besides the
//                  Status faults, a fault can make it hand back part or all of
//                  what it fills and fail all the same
//          Nullable  may give null by contract: a fault can make it throw or give null
//          Plain   can only be made to throw
//          GiveUp  gives something up (runs inside destructors): never fails, only counted
//          Heap    memory asked for on no host call of the module's: the process's global
//                  operator new as the module's own code calls it (GlobalNew: its records
//                  and containers), and the host's own list growth while it fills a list
//                  the module gave it (HostListGrowth: each child ListChildEntities
//                  appends, each occurrence the descendants query appends). A throw fault
//                  raises InjectedNoMemory. Neither recorded nor counted for Op::Any: only
//                  a fault armed on it reaches it. Kept last, so that the other
//                  operations keep their numbers.

#define VELHOST_OPS(X)                      \
  X(QueryInterface, Status)                 \
  X(AddRef, Plain)                          \
  X(Release, GiveUp)                        \
  X(GetImpl, Plain)                         \
  X(OperatorNew, Alloc)                     \
  X(OperatorDelete, GiveUp)                 \
  X(RetrieveMetaObject, Plain)              \
  X(FindMetaObject, Nullable)               \
  X(SetExtensionOf, Plain)                  \
  X(MetaIsAKindOf, Plain)                   \
  X(FillDictionary, Plain)                  \
  X(RegisterFunctionCreation, Plain)        \
  X(ToCreateBOA, Plain)                     \
  X(ListAppend, Plain)                      \
  X(ListRemoveAll, GiveUp)                  \
  X(HandleListAppend, Plain)                \
  X(RemoveDuplicates, Plain)                \
  X(GetEnvValue, Status)                    \
  X(ValuesSetPickAttr, Status)              \
  X(ValuesGetPickAttr, Status)              \
  X(ValuesSetOpacity, Status)               \
  X(ValuesGetOpacity, Status)               \
  X(GetVisProperties, Status)               \
  X(SetVisProperties, Status)               \
  X(PathElement, Plain)                     \
  X(ModifyVisProperties, Plain)             \
  X(DispatchEvent, Status)                  \
  X(MaterialConstruct, Plain)               \
  X(AddReference, Plain)                    \
  X(SubReference, GiveUp)                   \
  X(DestroyMaterial, GiveUp)                \
  X(SetColor, Plain)                        \
  X(SetCoefficient, Plain)                  \
  X(SetMaterialPropertiesActivation, Plain) \
  X(GetRep, Plain)                          \
  X(RepIsAKindOf, Plain)                    \
  X(GetMaterial, Plain)                     \
  X(SetMaterial, Plain)                     \
  X(GetInheritanceMode, Plain)              \
  X(SetInheritanceMode, Plain)              \
  X(GetRepValue, Plain)                     \
  X(SetRepValue, Plain)                     \
  X(GetNavEntity, Fills)                    \
  X(ListChildEntities, Fills)               \
  X(GetAllVizOccurrenceDescendants, Fills)  \
  X(RenderMapSetOpacity, Plain)             \
  X(RenderMapRemoveColor, GiveUp)           \
  X(RenderMapEnable, Plain)                 \
  X(RenderMapDisable, Plain)                \
  X(RenderMapPushType, Status)              \
  X(RenderMapPopType, Status)               \
  X(GlobalNew, Heap)                        \
  X(HostListGrowth, Heap)

namespace velhost {

enum class Op : int {
#define VELHOST_OP_ENUM(name, kind) name,
  VELHOST_OPS(VELHOST_OP_ENUM)
#undef VELHOST_OP_ENUM
      Count,
  Any = -1,  // in a fault: whichever host call comes k-th
};

enum class OpKind { Status, Fills, Alloc, Nullable, Plain, GiveUp, Heap };

// "SetVisProperties", "RenderMapPushType", ...
const char* OpName(Op op) noexcept;
OpKind OpKindOf(Op op) noexcept;
// Op::Count when the name is unknown.
Op OpFromName(const char* name) noexcept;

}  // namespace velhost
