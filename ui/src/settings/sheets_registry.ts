// The shell dialogs that modules of their own provide (licences, report).
import type { ComponentType } from 'preact';

export type SheetName = 'licenses' | 'report';
export const sheets: Partial<Record<SheetName, ComponentType<{ onclose: () => void }>>> = {};
