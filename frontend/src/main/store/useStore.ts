import { createContext, useContext } from "react";
import type { StoreValue } from "./storeTypes";

export const StoreContext = createContext<StoreValue | null>(null);

export function useStore(): StoreValue {
  const value = useContext(StoreContext);
  if (!value) throw new Error("useStore 必须在 <StoreProvider> 内使用");
  return value;
}
