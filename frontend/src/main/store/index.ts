export { StoreProvider } from "./StoreProvider";
export { useStore } from "./useStore";
export { trackIfEnabled } from "./analytics";
export type { StoreState, StoreActions, StoreValue, UpdatePhase } from "./storeTypes";
