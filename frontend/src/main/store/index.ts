export { StoreProvider } from "./StoreProvider";
export { useStore } from "./useStore";
export { trackIfEnabled } from "./analytics";
export type { ExportedTranscript, StoreState, StoreActions, StoreValue, UpdatePhase } from "./storeTypes";
