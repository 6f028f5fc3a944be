import type { OnboardingDefinition } from '../settings/frame';
import { Onboarding } from './Onboarding';

export const onboarding: OnboardingDefinition = { Screen: Onboarding };
